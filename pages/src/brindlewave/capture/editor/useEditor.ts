// The annotation editor's work with the native side and the canvas: the picture, asked for until
// one comes and loaded; the window told whether marks are unkept; the canvas drawn again as the
// marks change; the drag that draws a mark; the window's keys; and copy, save and close. The state
// they move is editorReduce's.
import { useCallback, useEffect, useReducer, useRef, useState, type Dispatch, type PointerEvent, type RefObject } from "react";
import { commands } from "../../../bridge/commands";
import { useEvent, useEventsReady } from "../../../bridge/hooks";
import { pictureUrl } from "../pictureUrl";
import { LINE_POINTS, base64Of, drawMark, isMeaningful, type Mark, type Point } from "./marks";
import { doneNotice } from "./notices";
import { EDITOR_START, asPicture, editorReduce, finishedMarks, fittedSize, keyCommand, unkept, type EditorAction, type EditorState } from "./state";

// The picture: asked at start and again on every "editor-capture" until one comes, then loaded.
function usePicture(s: EditorState, dispatch: Dispatch<EditorAction>): HTMLImageElement | null {
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const ask = async () => {
    const p = asPicture(await commands.editorImage().catch(() => null));
    if (p) dispatch({ type: "picture", picture: p });
  };
  useEventsReady({ "editor-capture": () => void ask() }, () => void ask(), [], s.picture === null);
  const { picture } = s;
  useEffect(() => {
    if (!picture) return;
    const img = new Image();
    img.onload = () => {
      setImage(img);
      void commands.editorReady();
    };
    img.onerror = () => {
      dispatch({ type: "picture-failed" });
      void commands.editorReady();
    };
    img.src = pictureUrl(picture.path);
  }, [picture, dispatch]);
  return image;
}

// The window asks before it closes while marks are unkept; it no longer does once the page is gone.
function useUnkept(s: EditorState) {
  const marksUnkept = unkept(s);
  useEffect(() => {
    void commands.editorUnkept(marksUnkept);
  }, [marksUnkept]);
  useEffect(() => () => void commands.editorUnkept(false), []);
}

// The stage's inner size, followed as the window changes.
function useStageSize(stage: RefObject<HTMLElement | null>) {
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth - 32, height: el.clientHeight - 32 });
    measure();
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, [stage]);
  return size;
}

export function useEditor() {
  const [s, dispatch] = useReducer(editorReduce, EDITOR_START);
  const image = usePicture(s, dispatch);
  useUnkept(s);
  const canvas = useRef<HTMLCanvasElement>(null);
  const draft = useRef<Mark | null>(null);
  const textBox = useRef<HTMLTextAreaElement>(null);
  const stage = useRef<HTMLElement>(null);
  const stageSize = useStageSize(stage);
  const scale = s.picture?.scale ?? 1;
  const { marks } = s;

  const redraw = useCallback(() => {
    const c = canvas.current;
    if (!c || !image) return;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.clearRect(0, 0, c.width, c.height);
    ctx.drawImage(image, 0, 0);
    for (const m of marks) drawMark(ctx, m);
    if (draft.current && isMeaningful(draft.current)) drawMark(ctx, draft.current);
  }, [image, marks]);

  useEffect(() => {
    const c = canvas.current;
    if (c && image && (c.width !== image.naturalWidth || c.height !== image.naturalHeight)) {
      c.width = image.naturalWidth;
      c.height = image.naturalHeight;
    }
    redraw();
  }, [image, redraw]);

  const toPicture = (e: { clientX: number; clientY: number }): Point => {
    const c = canvas.current!;
    const r = c.getBoundingClientRect();
    return { x: ((e.clientX - r.left) * c.width) / r.width, y: ((e.clientY - r.top) * c.height) / r.height };
  };

  const pointer = {
    down: (e: PointerEvent<HTMLCanvasElement>) => {
      if (e.button !== 0 || !image) return;
      const p = toPicture(e);
      if (s.tool === "text") {
        dispatch({ type: "text-at", at: p });
        setTimeout(() => textBox.current?.focus(), 0);
        return;
      }
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        // A pointer the page does not know (a script's event) draws without the capture.
      }
      const width = LINE_POINTS * scale;
      draft.current =
        s.tool === "pen" ? { kind: "pen", color: s.color, width, points: [p] } : { kind: s.tool, color: s.color, width, from: p, to: p };
    },
    move: (e: PointerEvent<HTMLCanvasElement>) => {
      const d = draft.current;
      if (!d) return;
      const p = toPicture(e);
      if (d.kind === "pen") d.points.push(p);
      else if (d.kind === "arrow" || d.kind === "box") d.to = p;
      redraw();
    },
    up: () => {
      const d = draft.current;
      draft.current = null;
      if (d && isMeaningful(d)) dispatch({ type: "mark", mark: d });
      else redraw();
    },
  };

  // The finished picture, with a text still being typed included.
  const finished = (all: Mark[]): string | null => {
    const c = canvas.current;
    if (!c || !image) return null;
    const out = document.createElement("canvas");
    out.width = c.width;
    out.height = c.height;
    const ctx = out.getContext("2d");
    if (!ctx) return null;
    ctx.drawImage(image, 0, 0);
    for (const m of all) drawMark(ctx, m);
    return base64Of(out.toDataURL("image/png"));
  };

  const run = async (what: "copy" | "save" | "folder") => {
    if (s.busy || s.copied) return;
    // The marks the picture holds, the text being typed among them: those are what it keeps.
    const all = finishedMarks(s);
    dispatch({ type: "text-done" });
    const png = finished(all);
    if (!png) return;
    const kept = (notice: string, copied = false) => {
      dispatch({ type: "kept", count: all.length, copied });
      dispatch({ type: "notice", notice: { text: notice, error: false } });
    };
    const failed = (error: string) => dispatch({ type: "notice", notice: { text: error, error: true } });
    dispatch({ type: "busy", busy: true });
    dispatch({ type: "notice", notice: null });
    try {
      if (what === "copy") {
        const r = await commands.editorCopy(png);
        if (r.status === "error") failed(r.error);
        else kept(doneNotice({ what: "copy", story: s.picture?.story === true }), true);
      } else if (what === "save") {
        const r = await commands.editorSave(png);
        if (r.status === "error") failed(r.error);
        else if (r.data) kept(doneNotice({ what: "save" }));
      } else {
        const r = await commands.editorSaveDefault(png);
        if (r.status === "error") failed(r.error);
        else kept(doneNotice({ what: "folder", path: r.data }));
      }
    } finally {
      dispatch({ type: "busy", busy: false });
    }
  };

  const marksUnkept = unkept(s);
  const close = useCallback(() => {
    if (marksUnkept) dispatch({ type: "ask-close", open: true });
    else void commands.editorClose();
  }, [marksUnkept]);
  useEvent("editor-close-asked", () => close());

  // The newest `run` is called from the window's keys, so they act on the current marks.
  const runNow = useRef(run);
  runNow.current = run;
  const typing = s.text !== null;
  const asking = s.askClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const command = keyCommand(e, typing, asking);
      if (command === null) return;
      if (command === "undo" || command === "copy" || command === "save" || command === "folder") e.preventDefault();
      if (command === "drop-text") dispatch({ type: "text-dropped" });
      else if (command === "undo") dispatch({ type: "undo" });
      else if (command === "copy" || command === "save" || command === "folder") void runNow.current(command);
      else if (command === "keep-editing") dispatch({ type: "ask-close", open: false });
      else if (command === "close") close();
      else dispatch({ type: "tool", tool: command.tool });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [typing, asking, close]);

  const shown = image && stageSize ? fittedSize({ width: image.naturalWidth, height: image.naturalHeight }, scale, stageSize) : undefined;
  return { s, dispatch, image, canvas, textBox, stage, shown, pointer, run, scale };
}

export type Editor = ReturnType<typeof useEditor>;

// The annotation editor's page (windows `annotation_editor_<n>`): the screenshot with a tool bar of
// pen, arrow, box and text, four colours and undo; Copy hands the marked-up PNG to the native side
// (into the dictation it was taken in, or onto the clipboard), says so, and the window closes; Save
// asks where, Save to Pictures puts it in the screenshots folder without asking. The picture and the
// marks keep the screenshot's own pixels. The tool bar wraps, so a narrow window shows every action.
import { Component, StrictMode, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "../../../bridge/commands";
import { pictureUrl } from "../pictureUrl";
import { useEvent, useEventsReady } from "../../../bridge/hooks";
import { COLORS, LINE_POINTS, TEXT_POINTS, base64Of, drawMark, isMeaningful, type Mark, type Point, type Tool } from "./marks";
import { doneNotice } from "./notices";
import "./editor.css";

type Picture = { path: string; scale: number; story: boolean };

const TOOLS: { tool: Tool; label: string; key: string }[] = [
  { tool: "pen", label: "Pen", key: "p" },
  { tool: "arrow", label: "Arrow", key: "a" },
  { tool: "box", label: "Box", key: "b" },
  { tool: "text", label: "Text", key: "t" },
];

function asPicture(v: unknown): Picture | null {
  if (!v || typeof v !== "object") return null;
  const p = v as Partial<Picture>;
  if (typeof p.path !== "string") return null;
  return { path: p.path, scale: typeof p.scale === "number" && p.scale > 0 ? p.scale : 1, story: p.story === true };
}

function ToolIcon({ tool }: { tool: Tool }) {
  const common = { width: 18, height: 18, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", strokeWidth: 2 };
  switch (tool) {
    case "pen":
      return (
        <svg {...common} strokeLinecap="round" strokeLinejoin="round" aria-hidden>
          <path d="M4 20c3-1 5-3 8-7s5-7 8-9" />
        </svg>
      );
    case "arrow":
      return (
        <svg {...common} strokeLinecap="round" strokeLinejoin="round" aria-hidden>
          <path d="M5 19 19 5M10 5h9v9" />
        </svg>
      );
    case "box":
      return (
        <svg {...common} aria-hidden>
          <rect x="4" y="6" width="16" height="12" rx="1" />
        </svg>
      );
    case "text":
      return (
        <svg {...common} strokeLinecap="round" aria-hidden>
          <path d="M5 6h14M12 6v13" />
        </svg>
      );
  }
}

function Editor() {
  const [picture, setPicture] = useState<Picture | null>(null);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [failed, setFailed] = useState(false);
  const [marks, setMarks] = useState<Mark[]>([]);
  const [keptCount, setKeptCount] = useState<number | null>(null);
  const [tool, setTool] = useState<Tool>("arrow");
  const [color, setColor] = useState<string>(COLORS[0]);
  const [textAt, setTextAt] = useState<Point | null>(null);
  const [textValue, setTextValue] = useState("");
  const [busy, setBusy] = useState(false);
  // Copied: the window is about to close, and nothing more is done in it.
  const [copied, setCopied] = useState(false);
  const [notice, setNotice] = useState<{ text: string; error: boolean } | null>(null);
  const [askClose, setAskClose] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const draft = useRef<Mark | null>(null);
  const textBox = useRef<HTMLTextAreaElement>(null);
  const stage = useRef<HTMLElement>(null);
  const unkept = marks.length > 0 && keptCount !== marks.length;

  // The picture: asked at start and again on every "editor-capture" until one comes.
  const ask = async () => {
    const p = asPicture(await commands.editorImage().catch(() => null));
    if (p) setPicture(p);
  };
  useEventsReady({ "editor-capture": () => void ask() }, () => void ask(), [], picture === null);

  useEffect(() => {
    if (!picture) return;
    const img = new Image();
    img.onload = () => {
      setImage(img);
      void commands.editorReady();
    };
    img.onerror = () => {
      setFailed(true);
      void commands.editorReady();
    };
    img.src = pictureUrl(picture.path);
  }, [picture]);

  useEffect(() => {
    void commands.editorUnkept(unkept);
  }, [unkept]);
  useEffect(() => () => void commands.editorUnkept(false), []);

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

  const scale = picture?.scale ?? 1;
  const lineWidth = LINE_POINTS * scale;

  const toPicture = (e: { clientX: number; clientY: number }): Point => {
    const c = canvas.current!;
    const r = c.getBoundingClientRect();
    return { x: ((e.clientX - r.left) * c.width) / r.width, y: ((e.clientY - r.top) * c.height) / r.height };
  };

  const commitText = useCallback(() => {
    if (textAt && textValue.trim())
      setMarks((m) => [...m, { kind: "text", color, size: TEXT_POINTS * scale, at: textAt, text: textValue }]);
    setTextAt(null);
    setTextValue("");
  }, [textAt, textValue, color, scale]);

  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    if (e.button !== 0 || !image) return;
    const p = toPicture(e);
    if (tool === "text") {
      if (textAt) commitText();
      setTextAt(p);
      setTimeout(() => textBox.current?.focus(), 0);
      return;
    }
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // A pointer the page does not know (a script's event) draws without the capture.
    }
    draft.current =
      tool === "pen"
        ? { kind: "pen", color, width: lineWidth, points: [p] }
        : { kind: tool, color, width: lineWidth, from: p, to: p };
  };
  const onPointerMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const d = draft.current;
    if (!d) return;
    const p = toPicture(e);
    if (d.kind === "pen") d.points.push(p);
    else if (d.kind === "arrow" || d.kind === "box") d.to = p;
    redraw();
  };
  const onPointerUp = () => {
    const d = draft.current;
    draft.current = null;
    if (d && isMeaningful(d)) setMarks((m) => [...m, d]);
    else redraw();
  };

  const undo = useCallback(() => {
    if (textAt) {
      setTextAt(null);
      setTextValue("");
      return;
    }
    setMarks((m) => m.slice(0, -1));
  }, [textAt]);

  // The finished picture, with a text still being typed included.
  const finished = useCallback((): string | null => {
    const c = canvas.current;
    if (!c || !image) return null;
    const out = document.createElement("canvas");
    out.width = c.width;
    out.height = c.height;
    const ctx = out.getContext("2d");
    if (!ctx) return null;
    ctx.drawImage(image, 0, 0);
    const all = [...marks];
    if (textAt && textValue.trim()) all.push({ kind: "text", color, size: TEXT_POINTS * scale, at: textAt, text: textValue });
    for (const m of all) drawMark(ctx, m);
    return base64Of(out.toDataURL("image/png"));
  }, [image, marks, textAt, textValue, color, scale]);

  const run = useCallback(
    async (what: "copy" | "save" | "folder") => {
      if (busy || copied) return;
      commitText();
      const png = finished();
      if (!png) return;
      setBusy(true);
      setNotice(null);
      try {
        if (what === "copy") {
          const r = await commands.editorCopy(png);
          if (r.status === "error") setNotice({ text: r.error, error: true });
          else {
            setCopied(true);
            setKeptCount(marks.length);
            setNotice({ text: doneNotice({ what: "copy", story: picture?.story === true }), error: false });
          }
        } else if (what === "save") {
          const r = await commands.editorSave(png);
          if (r.status === "error") setNotice({ text: r.error, error: true });
          else if (r.data) {
            setKeptCount(marks.length);
            setNotice({ text: doneNotice({ what: "save" }), error: false });
          }
        } else {
          const r = await commands.editorSaveDefault(png);
          if (r.status === "error") setNotice({ text: r.error, error: true });
          else {
            setKeptCount(marks.length);
            setNotice({ text: doneNotice({ what: "folder", path: r.data }), error: false });
          }
        }
      } finally {
        setBusy(false);
      }
    },
    [busy, copied, commitText, finished, marks.length, picture],
  );

  const close = useCallback(() => {
    if (unkept) setAskClose(true);
    else void commands.editorClose();
  }, [unkept]);

  useEvent("editor-close-asked", () => close());

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (textAt) {
        if (e.key === "Escape") {
          setTextAt(null);
          setTextValue("");
        }
        return;
      }
      const mod = e.ctrlKey || e.metaKey;
      if (mod && e.key.toLowerCase() === "z") {
        e.preventDefault();
        undo();
      } else if (mod && e.key.toLowerCase() === "c") {
        e.preventDefault();
        void run("copy");
      } else if (mod && e.key.toLowerCase() === "s") {
        e.preventDefault();
        void run(e.shiftKey ? "folder" : "save");
      } else if (e.key === "Escape") {
        if (askClose) setAskClose(false);
        else close();
      } else if (!mod && !e.altKey) {
        const t = TOOLS.find((x) => x.key === e.key.toLowerCase());
        if (t) setTool(t.tool);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [textAt, undo, run, close, askClose]);

  // The picture's size on the page: its size in points, shrunk to fit the stage, never stretched,
  // so that the canvas box and its picture are the same rectangle.
  const [stageSize, setStageSize] = useState<{ width: number; height: number } | null>(null);
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const measure = () => setStageSize({ width: el.clientWidth - 32, height: el.clientHeight - 32 });
    measure();
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  const shown = (() => {
    if (!image || !stageSize) return undefined;
    const w = image.naturalWidth / scale;
    const h = image.naturalHeight / scale;
    const k = Math.min(1, stageSize.width / w, stageSize.height / h);
    return { width: Math.max(1, Math.floor(w * k)), height: Math.max(1, Math.floor(h * k)) };
  })();
  const textStyle = (() => {
    const c = canvas.current;
    if (!textAt || !c) return undefined;
    const k = c.getBoundingClientRect().width / c.width;
    return {
      left: textAt.x * k,
      top: textAt.y * k,
      color,
      fontSize: TEXT_POINTS * scale * k,
    };
  })();

  return (
    <div className="ed">
      <header className="ed-bar">
        <div className="ed-group" role="toolbar" aria-label="Tools">
          {TOOLS.map((t) => (
            <button
              key={t.tool}
              className={`ed-tool${tool === t.tool ? " on" : ""}`}
              title={`${t.label} (${t.key.toUpperCase()})`}
              aria-pressed={tool === t.tool}
              onClick={() => setTool(t.tool)}
            >
              <ToolIcon tool={t.tool} />
              <span>{t.label}</span>
            </button>
          ))}
        </div>
        <div className="ed-group" role="radiogroup" aria-label="Colour">
          {COLORS.map((c) => (
            <button
              key={c}
              className={`ed-swatch${color === c ? " on" : ""}`}
              style={{ background: c }}
              aria-label={`Colour ${c}`}
              aria-checked={color === c}
              role="radio"
              onClick={() => setColor(c)}
            />
          ))}
        </div>
        <button className="ed-plain" onClick={undo} disabled={marks.length === 0 && !textAt} title="Undo (Ctrl+Z)">
          Undo
        </button>
        <div className="ed-actions">
          <button className="ed-plain" onClick={() => void run("save")} disabled={!image || busy || copied} title="Save… (Ctrl+S)">
            Save…
          </button>
          <button
            className="ed-plain"
            onClick={() => void run("folder")}
            disabled={!image || busy || copied}
            title="Save in Pictures › Screenshots without asking (Ctrl+Shift+S)"
          >
            Save to Pictures
          </button>
          <button className="ed-main" onClick={() => void run("copy")} disabled={!image || busy || copied} title="Ctrl+C">
            {picture?.story ? "Add to dictation" : "Copy"}
          </button>
        </div>
      </header>
      <main className="ed-stage" ref={stage}>
        {failed ? (
          <div className="ed-card">
            <p>The screenshot could not be loaded.</p>
            <button className="ed-plain" onClick={() => void commands.editorClose()}>
              Close
            </button>
          </div>
        ) : (
          <div className="ed-picture">
            <canvas
              ref={canvas}
              className={`ed-canvas tool-${tool}`}
              style={shown}
              onPointerDown={onPointerDown}
              onPointerMove={onPointerMove}
              onPointerUp={onPointerUp}
              onPointerCancel={onPointerUp}
            />
            {textAt && (
              <textarea
                ref={textBox}
                className="ed-text"
                style={textStyle}
                value={textValue}
                rows={1}
                placeholder="Type, then Enter"
                onChange={(e) => setTextValue(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !e.shiftKey) {
                    e.preventDefault();
                    commitText();
                  }
                }}
                onBlur={commitText}
              />
            )}
          </div>
        )}
      </main>
      {notice && (
        <div className={`ed-notice${notice.error ? " error" : ""}`} role="status" onClick={() => setNotice(null)}>
          {notice.text}
        </div>
      )}
      {askClose && (
        <div className="ed-ask" role="alertdialog" aria-label="Close without keeping the marks?">
          <div className="ed-ask-card">
            <p>Close without keeping your marks?</p>
            <div className="ed-ask-buttons">
              <button className="ed-plain" onClick={() => setAskClose(false)} autoFocus>
                Keep editing
              </button>
              <button className="ed-danger" onClick={() => void commands.editorClose()}>
                Discard
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

class Boundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("The annotation editor hit a problem while drawing:", error);
    void commands.editorReady();
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="ed-stage">
        <div className="ed-card">
          <p>The editor could not be drawn.</p>
          <button className="ed-plain" onClick={() => void commands.editorClose()}>
            Close
          </button>
        </div>
      </div>
    );
  }
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Boundary>
      <Editor />
    </Boundary>
  </StrictMode>,
);

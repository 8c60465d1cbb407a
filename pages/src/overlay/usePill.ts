// The pill's work with the native side, one hook per concern: the dictation's events, the mouse
// the window takes, the story's previews, the pen's label, the out-of-minutes card, the wide side
// bar and moving the window. The state they move is pillReduce's; the page only shows it.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type RefObject } from "react";
import { commands } from "../bridge/commands";
import { useEvent } from "../bridge/hooks";
import { invoke } from "../bridge/invoke";
import type { LabelSide } from "../bridge/generated/bindings";
import { readStoryInkMode } from "../brindlewave/capture/video/storyInk";
import { isListening, sideOf, takesMouse, unionBox, type Box, type Side } from "./logic";
import { penLabel, storyCount, zoneOf } from "./story";
import { listening, pillReduce, pillStart, previewsOutlived, shownState, wantsWide, type PillAction, type PillView } from "./view";

export const LABEL = "recording_overlay";

const ignored = () => undefined;

async function learnSide(): Promise<Side> {
  const [right, settings] = await Promise.all([
    commands.pillOnRight().catch(() => false),
    commands.getAppSettings().catch(() => null),
  ]);
  const position = settings && settings.status === "ok" ? settings.data.overlay_position : undefined;
  return sideOf(right, position);
}

export type Dispatch = (a: PillAction) => void;

// The pill's state with a reader of its newest value, which a handler may consult right after it
// dispatched (before the page is drawn again) to act on what changed.
export function usePillView(): [PillView, Dispatch, () => PillView] {
  const ref = useRef<PillView | null>(null);
  if (ref.current === null) ref.current = pillStart();
  const [view, setView] = useState<PillView>(ref.current);
  const dispatch = useCallback((a: PillAction) => {
    ref.current = pillReduce(ref.current as PillView, a);
    setView(ref.current);
  }, []);
  const current = useCallback(() => ref.current as PillView, []);
  return [view, dispatch, current];
}

export interface Mouse {
  // Takes the mouse (or lets it through) when it is not so already; `force` asks again anyway.
  take: (take: boolean, force?: boolean) => void;
}

// The window lets the mouse through except over what it shows; it takes it back when it goes.
export function useMouse(): Mouse {
  const taking = useRef(true);
  const take = useCallback((value: boolean, force = false) => {
    if (!force && taking.current === value) return;
    taking.current = value;
    invoke("plugin:window|set_ignore_cursor_events", { label: LABEL, value: !value }).catch((e: unknown) =>
      console.error("Could not change the pill's mouse handling:", e),
    );
  }, []);
  useEffect(() => () => take(true), [take]);
  return { take };
}

// The dictation's phases, meter, notices and live text.
export function useDictationEvents(dispatch: Dispatch, current: () => PillView, mouse: Mouse): void {
  useEvent("show-overlay", (payload) => {
    const next = shownState(payload);
    dispatch({ type: "show", payload });
    const asked = current().asked;
    if (!isListening(next)) mouse.take(true, true);
    void learnSide().then((side) => dispatch({ type: "placed", asked, side, state: next }));
  });
  useEvent("hide-overlay", () => {
    dispatch({ type: "hide" });
    mouse.take(true, true);
  });
  useEvent("pill-placed", () => void learnSide().then((side) => dispatch({ type: "side", side })));
  useEvent("recording-ready", () => dispatch({ type: "ready" }));
  useEvent("mic-level", (levels) => dispatch({ type: "levels", levels }));
  useEvent("mic-silent", (payload) => dispatch({ type: "silent", payload }));
  useEvent("overlay-notice", (payload) => dispatch({ type: "notice", payload }));
  useEvent("overlay-working-notice", (payload) => dispatch({ type: "working", payload }));
  useEvent("overlay-model-percent", (payload) => dispatch({ type: "percent", payload }));
  useEvent("stream-text-event", (payload) => dispatch({ type: "live", payload }));
  useEvent("story-marker", (p) => {
    const mode = readStoryInkMode(p);
    if (mode) dispatch({ type: "marker", phase: mode.phase });
  });
}

function boxOf(el: HTMLElement | null): Box | null {
  const r = el?.getBoundingClientRect();
  return r && r.width > 0 ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
}

// The native pointer watch reports where the pointer is; the window takes the mouse over the card
// and the bar beside it, and lets it through elsewhere (not while a drag holds the button).
export function usePointerWatch(
  mouse: Mouse,
  cardRef: RefObject<HTMLDivElement | null>,
  barRef: RefObject<HTMLDivElement | null>,
  buttonDown: RefObject<boolean>,
): void {
  useEvent("story-pointer", (p) => {
    if (!p || buttonDown.current) return;
    const boxes = [boxOf(cardRef.current), boxOf(barRef.current)].filter((b): b is Box => b !== null);
    const take = takesMouse(p, window.innerWidth, window.innerHeight, unionBox(boxes));
    if (take !== null) mouse.take(take);
  });
}

export function useWindowHeight(): number {
  const [height, setHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const resized = () => setHeight(window.innerHeight);
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);
  return height;
}

export interface StoryActions {
  showLarge: (n: number) => void;
  removeShot: (n: number) => void;
  removeText: (id: number) => void;
  openList: () => void;
  closeList: () => void;
}

// The screenshots and copied texts that joined the dictation: their events, the previews that
// open while the pointer is over their stack (the window grows for them from `baseHeight`), their
// list, and the large view of one shot.
export function useStory(
  view: PillView,
  dispatch: Dispatch,
  current: () => PillView,
  baseHeight: RefObject<number>,
  stackRef: RefObject<HTMLDivElement | null>,
): StoryActions {
  useEvent("story-reset", () => dispatch({ type: "story", event: { kind: "reset" } }));
  useEvent("story-shot-added", (payload) => dispatch({ type: "story", event: { kind: "shot-added", payload } }));
  useEvent("story-shot-removed", (payload) => dispatch({ type: "story", event: { kind: "shot-removed", payload } }));
  useEvent("story-text-added", (payload) => dispatch({ type: "story", event: { kind: "text-added", payload } }));
  useEvent("story-text-removed", (payload) => dispatch({ type: "story", event: { kind: "text-removed", payload } }));
  useEvent("story-hover", (p) => {
    const was = current().previews;
    dispatch({ type: "hover", inside: p?.inside === true });
    const open = current().previews;
    if (open === was) return;
    if (open) baseHeight.current = window.innerHeight;
    void commands.storyPreviewsOpen(open).catch(ignored);
  });
  useEvent("story-large-closed", () => dispatch({ type: "large", open: false }));

  const outlived = previewsOutlived(view);
  useEffect(() => {
    if (!outlived) return;
    dispatch({ type: "previews-closed" });
    void commands.storyPreviewsOpen(false).catch(ignored);
  }, [outlived, dispatch]);

  // The list's window has a row for each capture and one to go back (five show, the rest scroll).
  const count = storyCount(view.story);
  const listRows = view.list && count > 0 && view.shown ? count + 1 : 0;
  useEffect(() => {
    if (listRows > 0) void commands.storyListOpen(listRows).catch(ignored);
  }, [listRows]);

  // The stack's rectangle, for the native pointer watch, whenever it is drawn or the window
  // changes size, while neither the previews nor the large view is open.
  useLayoutEffect(() => {
    if (view.previews || view.largeOpen || !stackRef.current) return;
    const r = stackRef.current.getBoundingClientRect();
    const zone = zoneOf({ x: r.x, y: r.y, width: r.width, height: r.height });
    if (zone) void commands.storyHoverZone(zone.x, zone.y, zone.width, zone.height).catch(ignored);
  });

  const sessionId = view.story.sessionId;
  return {
    showLarge: (n) =>
      void commands
        .storyShowLarge(n)
        .then((shown) => shown && dispatch({ type: "large", open: true }))
        .catch((e: unknown) => console.error("Could not show the screenshot large:", e)),
    removeShot: (n) => {
      if (sessionId !== null) void commands.storyRemoveShot(sessionId, n).catch(ignored);
    },
    removeText: (id) => {
      if (sessionId !== null) void commands.storyRemoveText(sessionId, id).catch(ignored);
    },
    openList: () => dispatch({ type: "list", open: true }),
    closeList: () => {
      dispatch({ type: "list", open: false });
      void commands.storyPreviewsOpen(true).catch(ignored);
    },
  };
}

export interface PenLabel {
  label: { side: LabelSide; text: string } | null;
  show: (text: string) => void;
  hide: () => void;
}

// The pen's label: the window makes room for it on the side the native side picks and gives it
// back; it follows the pen's phase while it shows and goes when the pill stops listening.
export function usePenLabel(view: PillView, baseHeight: RefObject<number>): PenLabel {
  const [label, setLabel] = useState<PenLabel["label"]>(null);
  const shownLabel = useRef<PenLabel["label"]>(null);
  const wanted = useRef<string | null>(null);
  const put = useCallback((l: PenLabel["label"]) => {
    shownLabel.current = l;
    setLabel(l);
  }, []);

  const show = (text: string) => {
    wanted.current = text;
    if (!shownLabel.current && !view.previews) baseHeight.current = window.innerHeight;
    void commands
      .pillLabelSide()
      .then((side) => (side && wanted.current === text ? commands.pillLabel(side).then((ok) => (ok ? side : null)) : null))
      .then((side) => {
        if (wanted.current === text) put(side ? { side, text } : null);
      })
      .catch(ignored);
  };
  const hide = useCallback(() => {
    wanted.current = null;
    if (shownLabel.current) void commands.pillLabel(null).catch(ignored);
    put(null);
  }, [put]);

  const { marker } = view;
  useEffect(() => {
    if (wanted.current === null || !label) return;
    const text = penLabel(marker);
    wanted.current = text;
    if (text !== label.text) put({ side: label.side, text });
  }, [marker, label, put]);

  const listeningNow = listening(view) && view.shown;
  useEffect(() => {
    if (!listeningNow) hide();
  }, [listeningNow, hide]);

  return { label, show, hide };
}

// The out-of-minutes card: the window grows for it while that notice shows; an answer closes it.
export function useMinutesCard(notice: string | null, dispatch: Dispatch, current: () => PillView) {
  useEffect(() => {
    let gone = false;
    if (notice === "minutesOut") {
      void commands
        .pillCard(true)
        .then((open) => !gone && dispatch({ type: "card", open }))
        .catch(ignored);
    } else {
      if (current().card) void commands.pillCard(false).catch(ignored);
      dispatch({ type: "card", open: false });
    }
    return () => {
      gone = true;
    };
  }, [notice, dispatch, current]);
  return (action: string) => {
    dispatch({ type: "card-answered" });
    void commands.minutesFromPill(action).catch((e: unknown) => console.error("The card's button failed:", e));
  };
}

// The side bar is wide while a notice or the silent-microphone hint shows.
export function useWideSideBar(view: PillView): void {
  const ask = view.side === "right" && view.shown;
  const wide = wantsWide(view);
  useEffect(() => {
    if (ask) void commands.pillWide(wide).catch(ignored);
  }, [ask, wide]);
}

// A drag on the card moves the window (along the edge on a side bar); a right click opens the
// native menu. `buttonDown` holds while the button is down, so the pointer watch leaves the mouse.
export function useMove(side: Side) {
  const buttonDown = useRef(false);
  const onMouseDown = (e: ReactMouseEvent) => {
    if (e.button !== 0 || e.ctrlKey) return;
    if ((e.target as HTMLElement).closest("button")) return;
    buttonDown.current = true;
    const up = () => {
      buttonDown.current = false;
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mouseup", up);
    if (side === "right") {
      void commands.overlayDragVertical().catch(ignored);
    } else {
      void commands
        .overlayDragStarted()
        .then(() => invoke("plugin:window|start_dragging", { label: LABEL }))
        .catch((err: unknown) => console.error("Could not move the pill:", err));
    }
  };
  const onContextMenu = (e: ReactMouseEvent) => {
    e.preventDefault();
    void commands.pillMenu().catch(ignored);
  };
  return { buttonDown, onMouseDown, onContextMenu };
}

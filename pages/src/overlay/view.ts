// What the pill shows, as one state moved by one reducer: the dictation's phase and its side, the
// meter, the notices, the live text, the story with its previews, list and large view, the pen's
// phase and the out-of-minutes card. The page's hooks feed it the native events and the answers
// of their commands; everything here is decided without the page.
import { isListening, meterBars, readNotice, type PillState, type Side } from "./logic";
import { EMPTY_STORY, storyCount, storyReduce, type MarkerPhase, type Story, type StoryEvent } from "./story";

export interface LiveText {
  committed: string;
  tentative: string;
}

export interface PillView {
  shown: boolean;
  state: PillState;
  side: Side;
  bars: number[];
  ready: boolean;
  silent: boolean;
  notice: string | null;
  working: string | null;
  percent: number | null;
  live: LiveText;
  story: Story;
  previews: boolean;
  // The previews shown as a list, one row for each capture.
  list: boolean;
  largeOpen: boolean;
  marker: MarkerPhase;
  // The out-of-minutes card: the window grew for it while that notice shows.
  card: boolean;
  // Counts the shows and hides asked for, so that the side learnt for an older show is dropped.
  asked: number;
}

const NO_LIVE: LiveText = { committed: "", tentative: "" };

export function pillStart(): PillView {
  return {
    shown: false,
    state: "recording",
    side: "bottom",
    bars: meterBars([]),
    ready: false,
    silent: false,
    notice: null,
    working: null,
    percent: null,
    live: NO_LIVE,
    story: EMPTY_STORY,
    previews: false,
    list: false,
    largeOpen: false,
    marker: "off",
    card: false,
    asked: 0,
  };
}

export type PillAction =
  // "show-overlay": the pill is asked to show in a phase; it shows once its side is learnt.
  | { type: "show"; payload: unknown }
  | { type: "placed"; asked: number; side: Side; state: PillState }
  | { type: "hide" }
  | { type: "side"; side: Side }
  | { type: "ready" }
  | { type: "levels"; levels: unknown }
  | { type: "silent"; payload: unknown }
  | { type: "notice"; payload: unknown }
  | { type: "working"; payload: unknown }
  | { type: "percent"; payload: unknown }
  | { type: "live"; payload: unknown }
  | { type: "story"; event: StoryEvent }
  | { type: "hover"; inside: boolean }
  | { type: "previews-closed" }
  | { type: "list"; open: boolean }
  | { type: "large"; open: boolean }
  | { type: "marker"; phase: MarkerPhase }
  | { type: "card"; open: boolean }
  | { type: "card-answered" };

// The phase a "show-overlay" payload asks for.
export function shownState(payload: unknown): PillState {
  return typeof payload === "string" ? payload : "recording";
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

export function pillReduce(s: PillView, a: PillAction): PillView {
  switch (a.type) {
    case "show": {
      const next = { ...s, asked: s.asked + 1, notice: null, working: null, percent: null };
      if (!isListening(shownState(a.payload))) return next;
      return { ...next, bars: meterBars([]), live: NO_LIVE, silent: false, ready: false };
    }
    case "placed":
      // A newer show or a hide that came meanwhile wins.
      if (a.asked !== s.asked) return s;
      return { ...s, side: a.side, state: a.state, shown: true };
    case "hide":
      return { ...s, asked: s.asked + 1, shown: false, notice: null };
    case "side":
      return { ...s, side: a.side };
    case "ready":
      return s.ready ? s : { ...s, ready: true };
    case "levels":
      return { ...s, ready: true, bars: meterBars(a.levels) };
    case "silent":
      return { ...s, silent: a.payload === true };
    case "notice":
      return { ...s, notice: readNotice(a.payload) };
    case "working":
      return { ...s, working: readNotice(a.payload) };
    case "percent":
      return { ...s, percent: typeof a.payload === "number" ? a.payload : null };
    case "live": {
      const p = a.payload as { committed?: unknown; tentative?: unknown } | null | undefined;
      return { ...s, live: { committed: text(p?.committed), tentative: text(p?.tentative) } };
    }
    case "story":
      if (a.event.kind === "reset") return { ...s, story: storyReduce(s.story, a.event), previews: false, list: false, largeOpen: false };
      return { ...s, story: storyReduce(s.story, a.event) };
    case "hover":
      // Nothing to preview: the stack is not there to hover.
      if (a.inside && storyCount(s.story) === 0) return s;
      return { ...s, previews: a.inside, list: a.inside && s.list };
    case "previews-closed":
      return { ...s, previews: false, list: false };
    case "list":
      return { ...s, list: a.open };
    case "large":
      return a.open ? { ...s, largeOpen: true, previews: false } : { ...s, largeOpen: false };
    case "marker":
      return { ...s, marker: a.phase };
    case "card":
      return s.card === a.open ? s : { ...s, card: a.open };
    case "card-answered":
      return { ...s, card: false, notice: null };
  }
}

// The notice or working notice shown, the notice first.
export function shownCode(s: PillView): string | null {
  return s.notice ?? s.working;
}

// Whether the meter and its buttons show: a listening phase with no notice.
export function listening(s: PillView): boolean {
  return isListening(s.state) && shownCode(s) === null;
}

// The side bar asks to be wide while a notice or the silent-microphone hint shows.
export function wantsWide(s: PillView): boolean {
  return s.notice !== null || s.working !== null || s.silent;
}

// Whether the previews should close themselves: the last capture gone, or the dictation over.
export function previewsOutlived(s: PillView): boolean {
  return s.previews && (storyCount(s.story) === 0 || !s.shown);
}

export type Bar = "list" | "previews" | "card" | null;

// The bar beside the pill: the previews (or their list) while they are open over a listening pill
// and the window has grown for them, else the out-of-minutes card while it is open.
export function barOf(s: PillView, windowHeight: number, baseHeight: number): Bar {
  if (s.previews && listening(s) && storyCount(s.story) > 0 && windowHeight > baseHeight + 40) return s.list ? "list" : "previews";
  if (s.card && s.notice === "minutesOut") return "card";
  return null;
}

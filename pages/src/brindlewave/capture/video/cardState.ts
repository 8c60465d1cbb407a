// The finished-recording card's state as one reducer: the recording it shows, which face it shows
// (the card, the "copied" note or the "deleted" note), whether an action is on its way or failed,
// the transcript's and the guide's progress, and the More menu with its keyboard light. Also the
// step a key press takes, so the card's keys can be tested without a page.
import { cardKey, moveLight, type Card, type CardKey, type GuideState, type TranscriptState } from "./card";

export type CardFace = "card" | "copied" | "deleted";

export interface CardState {
  card: Card | null;
  face: CardFace;
  busy: boolean;
  failed: boolean;
  transcript: TranscriptState;
  guide: GuideState;
  menu: boolean;
  lit: number | null;
  deletedAt: number;
}

export const CARD_START: CardState = {
  card: null,
  face: "card",
  busy: false,
  failed: false,
  transcript: null,
  guide: null,
  menu: false,
  lit: null,
  deletedAt: 0,
};

export type CardAction =
  // The card opens (again): a new read of its recording is on its way.
  | { type: "opening" }
  // The recording as read when the card opened: its transcript and guide are done where it has them.
  | { type: "read"; card: Card | null }
  // The recording read again after its transcript was written, kept only while it is the one shown.
  | { type: "refreshed"; card: Card | null; path: string | undefined }
  // An action's answer that holds the recording as it is now (after a save).
  | { type: "answered"; card: Card }
  | { type: "transcript"; state: TranscriptState }
  | { type: "guide"; state: GuideState }
  | { type: "busy" }
  | { type: "finished"; failed: boolean }
  | { type: "copied" }
  | { type: "deleted"; at: number }
  | { type: "undone" }
  // The More menu opens with its light on the first item (from the keyboard) or on none (a click).
  | { type: "menu-open"; fromKeyboard: boolean }
  | { type: "menu-close" }
  | { type: "light"; lit: number | null }
  | { type: "move-light"; down: boolean };

export function cardReduce(s: CardState, a: CardAction): CardState {
  switch (a.type) {
    case "opening":
      return { ...s, failed: false, busy: false, face: "card", menu: false };
    case "read":
      return { ...s, card: a.card, transcript: a.card?.transcript ? "done" : null, guide: a.card?.guide ? "done" : null };
    case "refreshed":
      return a.card && a.card.path === a.path ? { ...s, card: a.card } : s;
    case "answered":
      return { ...s, card: a.card };
    case "transcript":
      return { ...s, transcript: a.state };
    case "guide":
      return { ...s, guide: a.state };
    case "busy":
      return { ...s, busy: true, failed: false };
    case "finished":
      return { ...s, busy: false, failed: a.failed || s.failed };
    case "copied":
      return { ...s, face: "copied" };
    case "deleted":
      return { ...s, face: "deleted", deletedAt: a.at };
    case "undone":
      return { ...s, face: "card" };
    case "menu-open":
      return { ...s, menu: true, lit: a.fromKeyboard ? 0 : null };
    case "menu-close":
      return { ...s, menu: false };
    case "light":
      return { ...s, lit: a.lit };
    case "move-light":
      return { ...s, lit: moveLight(s.lit, a.down) };
  }
}

// What a key press on the card does. "none" leaves the key to the page; every other step takes it.
export type CardStep =
  | { kind: "none" }
  | { kind: "close-menu"; focusMore: boolean }
  | { kind: "move-light"; down: boolean }
  // Enter or Space on a lit item; only "Save as…" (0) and "Close" (1) are taken from the keyboard.
  | { kind: "item"; index: number }
  | { kind: "held" }
  | { kind: "key"; key: Exclude<CardKey, null> };

export function cardStep(
  e: { key: string; metaKey: boolean; ctrlKey: boolean; shiftKey: boolean },
  s: Pick<CardState, "card" | "face" | "menu" | "lit">,
): CardStep {
  if (s.menu) {
    if (e.key === "Escape" || e.key === "Tab") return { kind: "close-menu", focusMore: e.key === "Escape" };
    if (e.key === "ArrowDown" || e.key === "ArrowUp") return { kind: "move-light", down: e.key === "ArrowDown" };
    if ((e.key === "Enter" || e.key === " ") && s.lit !== null) return s.lit < 2 ? { kind: "item", index: s.lit } : { kind: "held" };
    // With the menu open only the Ctrl shortcuts still reach the card.
    if (!e.ctrlKey) return { kind: "none" };
  }
  if (s.face !== "card" || !s.card) return { kind: "none" };
  const key = cardKey(e, s.card);
  return key ? { kind: "key", key } : { kind: "none" };
}

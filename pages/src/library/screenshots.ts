// The Screenshots view's state as one reducer: the list as last read with the pins and deletes made
// since, the search and filter, the selected screenshot and whether it shows large, the files found
// gone, and the notice, brief flash, busy action and delete question of the selected one. Also
// which tile an arrow key goes to.
import type { Screenshot } from "../bridge/commands";
import { neighbourAfterRemoval, screenshotMatches } from "./logic";

export type ScreenshotFilter = "all" | "pinned";

export interface ScreenshotsState {
  list: Screenshot[] | null;
  search: string;
  filter: ScreenshotFilter;
  selected: string | null;
  gone: Set<string>;
  large: boolean;
  notice: { text: string; savedPath?: string } | null;
  flash: string | null;
  busy: string | null;
  confirm: boolean;
}

export function screenshotsStart(selected: string | null): ScreenshotsState {
  return {
    list: null,
    search: "",
    filter: "all",
    selected,
    gone: new Set(),
    large: false,
    notice: null,
    flash: null,
    busy: null,
    confirm: false,
  };
}

export type ScreenshotsAction =
  | { type: "listed"; list: Screenshot[] }
  // The view was opened on a screenshot: it shows, with nothing hiding it.
  | { type: "route"; path: string }
  | { type: "select"; path: string | null }
  | { type: "search"; text: string }
  | { type: "filter"; filter: ScreenshotFilter }
  | { type: "large"; open: boolean }
  | { type: "gone"; path: string }
  | { type: "notice"; text: string; savedPath?: string }
  | { type: "flash"; text: string }
  | { type: "flash-over"; text: string }
  | { type: "busy"; what: string | null }
  | { type: "confirm"; open: boolean }
  | { type: "pinned"; path: string; pinned: boolean }
  // Deleted from among `shown`: the one beside it is selected.
  | { type: "removed"; path: string; shown: Screenshot[] };

// A new selection closes the notice and the delete question of the one before.
function select(s: ScreenshotsState, path: string | null): ScreenshotsState {
  return path === s.selected ? s : { ...s, selected: path, notice: null, confirm: false };
}

export function screenshotsReducer(s: ScreenshotsState, a: ScreenshotsAction): ScreenshotsState {
  switch (a.type) {
    case "listed":
      return { ...s, list: a.list };
    case "route":
      return { ...select(s, a.path), search: "", filter: "all" };
    case "select":
      return select(s, a.path);
    case "search":
      return { ...s, search: a.text };
    case "filter":
      return { ...s, filter: a.filter };
    case "large":
      return { ...s, large: a.open };
    case "gone":
      return s.gone.has(a.path) ? s : { ...s, gone: new Set(s.gone).add(a.path) };
    case "notice":
      return { ...s, notice: a.savedPath === undefined ? { text: a.text } : { text: a.text, savedPath: a.savedPath } };
    case "flash":
      return { ...s, flash: a.text };
    case "flash-over":
      // A newer flash stays for its own time.
      return s.flash === a.text ? { ...s, flash: null } : s;
    case "busy":
      return { ...s, busy: a.what };
    case "confirm":
      return { ...s, confirm: a.open };
    case "pinned":
      return { ...s, list: s.list && s.list.map((x) => (x.path === a.path ? { ...x, pinned: a.pinned } : x)) };
    case "removed": {
      const next = neighbourAfterRemoval(a.shown, a.shown.findIndex((x) => x.path === a.path));
      const chosen = select(s, next?.path ?? null);
      return { ...chosen, list: s.list && s.list.filter((x) => x.path !== a.path) };
    }
  }
}

export function shownScreenshots(s: ScreenshotsState): Screenshot[] {
  return (s.list ?? []).filter((x) => screenshotMatches(x, s.search, s.filter));
}

// The selected screenshot, by its own path or the clipboard copy's path it was routed to.
export function selectedScreenshot(s: ScreenshotsState): Screenshot | null {
  return (s.list ?? []).find((x) => x.path === s.selected || x.clipPath === s.selected) ?? null;
}

export interface Point {
  x: number;
  y: number;
}

// The tile a key moves to from tile `at` of `count`: left and right step, Home and End go to the
// ends, up and down go to the nearest tile of the row above or below (rows 4 points apart at least)
// by the tiles' centres in the grid's order. -1 when the key moves nowhere.
export function tileAfterKey(key: string, at: number, count: number, centres: () => readonly Point[]): number {
  if (count === 0) return -1;
  if (key === "ArrowRight") return Math.min(count - 1, at + 1);
  if (key === "ArrowLeft") return Math.max(0, at - 1);
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  if (key !== "ArrowDown" && key !== "ArrowUp") return -1;
  const all = centres();
  const here = all[at];
  if (!here) return -1;
  let best = -1;
  let bestScore = Infinity;
  all.forEach((c, k) => {
    const beyond = key === "ArrowDown" ? c.y > here.y + 4 : c.y < here.y - 4;
    if (!beyond) return;
    const score = Math.abs(c.y - here.y) * 4 + Math.abs(c.x - here.x);
    if (score < bestScore) {
      bestScore = score;
      best = k;
    }
  });
  return best;
}

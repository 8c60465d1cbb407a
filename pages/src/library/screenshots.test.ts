// The Screenshots view's state: what a delete selects next, what a new selection or a route closes,
// a flash that a newer one outlasts, the selection by the clipboard copy's path, and the tile each
// key moves to.
import { describe, expect, it } from "vitest";
import type { Screenshot } from "../bridge/commands";
import {
  screenshotsReducer,
  screenshotsStart,
  selectedScreenshot,
  shownScreenshots,
  tileAfterKey,
  type ScreenshotsAction,
  type ScreenshotsState,
} from "./screenshots";

function shot(path: string, more: Partial<Screenshot> = {}): Screenshot {
  return {
    path,
    thumb: path,
    capturedAtMs: 0,
    width: 10,
    height: 10,
    sizeBytes: 100,
    clipId: 1,
    clipPath: null,
    pinned: false,
    sourceName: null,
    text: "",
    dictation: null,
    ...more,
  };
}

const list = [shot("/a.png", { text: "invoice" }), shot("/b.png"), shot("/c.png", { text: "invoice", clipPath: "/clips/c.png", pinned: true })];

function run(actions: ScreenshotsAction[], from: ScreenshotsState = screenshotsStart(null)): ScreenshotsState {
  return actions.reduce(screenshotsReducer, from);
}

describe("selection", () => {
  it("a delete selects the shown neighbour and leaves the rest of the list", () => {
    const s = run([{ type: "listed", list }, { type: "search", text: "invoice" }, { type: "select", path: "/c.png" }]);
    const shown = shownScreenshots(s);
    expect(shown.map((x) => x.path)).toEqual(["/a.png", "/c.png"]);
    const after = screenshotsReducer(s, { type: "removed", path: "/c.png", shown });
    expect(after.selected).toBe("/a.png");
    expect(after.list?.map((x) => x.path)).toEqual(["/a.png", "/b.png"]);
    // The last one shown gone: nothing is selected.
    const alone = run([{ type: "removed", path: "/a.png", shown: [list[0]] }], run([{ type: "listed", list: [list[0]] }]));
    expect(alone.selected).toBeNull();
  });

  it("a new selection closes the notice and the delete question; the same one keeps them", () => {
    const asking = run([{ type: "listed", list }, { type: "select", path: "/a.png" }, { type: "notice", text: "Saved to Pictures." }, { type: "confirm", open: true }]);
    expect(screenshotsReducer(asking, { type: "select", path: "/a.png" })).toMatchObject({ confirm: true, notice: { text: "Saved to Pictures." } });
    expect(screenshotsReducer(asking, { type: "select", path: "/b.png" })).toMatchObject({ confirm: false, notice: null });
  });

  it("a route shows its screenshot past the search and the filter", () => {
    const narrowed = run([{ type: "listed", list }, { type: "search", text: "nothing" }, { type: "filter", filter: "pinned" }]);
    const routed = screenshotsReducer(narrowed, { type: "route", path: "/clips/c.png" });
    expect(routed).toMatchObject({ search: "", filter: "all" });
    // Routed by the clipboard copy's path, the dictation's own screenshot is the one selected.
    expect(selectedScreenshot(routed)?.path).toBe("/c.png");
  });

  it("the file found gone is marked once; a pin flips only its screenshot", () => {
    const s = run([{ type: "listed", list }, { type: "gone", path: "/b.png" }]);
    expect(screenshotsReducer(s, { type: "gone", path: "/b.png" })).toBe(s);
    const pinned = screenshotsReducer(s, { type: "pinned", path: "/a.png", pinned: true });
    expect(pinned.list?.map((x) => x.pinned)).toEqual([true, false, true]);
  });

  it("a flash goes after its time unless a newer one took its place", () => {
    const copied = run([{ type: "flash", text: "Copied" }]);
    expect(screenshotsReducer(copied, { type: "flash-over", text: "Copied" }).flash).toBeNull();
    const newer = screenshotsReducer(copied, { type: "flash", text: "Path copied" });
    expect(screenshotsReducer(newer, { type: "flash-over", text: "Copied" }).flash).toBe("Path copied");
  });
});

describe("keys in the grid", () => {
  // Two rows: three tiles, then two.
  const centres = [
    { x: 50, y: 50 },
    { x: 150, y: 50 },
    { x: 250, y: 50 },
    { x: 50, y: 150 },
    { x: 150, y: 150 },
  ];
  it.each<[string, string, number, number]>([
    ["right steps", "ArrowRight", 0, 1],
    ["right stops at the last", "ArrowRight", 4, 4],
    ["left stops at the first", "ArrowLeft", 0, 0],
    ["Home", "Home", 3, 0],
    ["End", "End", 1, 4],
    ["down goes to the tile below", "ArrowDown", 1, 4],
    ["down from a row's end goes to the nearest below", "ArrowDown", 2, 4],
    ["down from the last row goes nowhere", "ArrowDown", 3, -1],
    ["up goes to the tile above", "ArrowUp", 3, 0],
    ["another key goes nowhere", "a", 1, -1],
  ])("%s", (_, key, from, to) => {
    expect(tileAfterKey(key, from, centres.length, () => centres)).toBe(to);
  });

  it("with no tiles no key moves, and left and right need no positions", () => {
    expect(tileAfterKey("ArrowRight", 0, 0, () => [])).toBe(-1);
    expect(tileAfterKey("ArrowRight", 0, 2, () => {
      throw new Error("measured");
    })).toBe(1);
  });
});

// The marker's ink page: reading the marker's state, what the page shows in each phase, and what
// it asks of the native side.
import { describe, expect, it } from "vitest";
import { readStoryInkMode, StoryInkModel, storyInkText, type StoryInkMode, type StoryInkNative } from "./storyInk";

function recorder(start: StoryInkMode | null = null) {
  const calls: string[] = [];
  const native: StoryInkNative = {
    state: () => Promise.resolve(start),
    stroke: (down) => (calls.push(down ? "down" : "up"), Promise.resolve()),
    hidden: (sheet) => (calls.push(`hidden ${sheet}`), Promise.resolve()),
  };
  const painted: (() => void)[] = [];
  const model = new StoryInkModel(native, (then) => painted.push(then));
  return { calls, model, paint: () => painted.splice(0).forEach((f) => f()) };
}
const mode = (phase: StoryInkMode["phase"], sheet: number, shots = 0): StoryInkMode => ({ phase, sheet, shots });

describe("the marker's ink page", () => {
  it("draws only while the marker is up and reports each stroke's start and end", async () => {
    const { calls, model } = recorder(mode("off", 0));
    await model.load();
    expect(model.down({ x: 1, y: 1 })).toBe(false);
    model.setMode(mode("drawing", 1));
    expect(model.down({ x: 10, y: 20 })).toBe(true);
    // A second press while one stroke is down starts nothing.
    expect(model.down({ x: 11, y: 21 })).toBe(false);
    model.move([{ x: 30, y: 40 }]);
    model.up();
    model.up();
    model.down({ x: 5, y: 5 });
    model.up();
    expect(calls).toEqual(["down", "up", "down", "up"]);
    expect(model.strokes).toEqual([
      [
        { x: 10, y: 20 },
        { x: 30, y: 40 },
      ],
      [{ x: 5, y: 5 }],
    ]);
  });

  it("put down mid-stroke: ends the stroke, keeps the ink for the shot and says so once it is on screen", () => {
    const { calls, model, paint } = recorder();
    model.setMode(mode("drawing", 2));
    model.down({ x: 1, y: 2 });
    model.move([{ x: 3, y: 4 }]);
    model.setMode(mode("shooting", 2));
    expect(calls).toEqual(["down", "up"]);
    expect(model.strokes).toHaveLength(1);
    expect(model.down({ x: 9, y: 9 })).toBe(false);
    // Not before the frame without the hint is painted, and once for the sheet.
    expect(calls).not.toContain("hidden 2");
    model.setMode(mode("shooting", 2));
    paint();
    expect(calls.filter((c) => c.startsWith("hidden"))).toEqual(["hidden 2"]);
    model.setMode(mode("fading", 2, 1));
    expect(model.strokes).toHaveLength(1);
  });

  it.each([
    ["a new sheet", mode("drawing", 4), 0],
    ["the marker gone", mode("off", 3), 0],
    ["the same sheet fading", mode("fading", 3, 1), 1],
  ])("%s: the ink left is %s strokes", (_what, next, left) => {
    const { model } = recorder();
    model.setMode(mode("drawing", 3));
    model.down({ x: 0, y: 0 });
    model.up();
    model.setMode(next);
    expect(model.strokes).toHaveLength(left);
  });

  it.each([
    [{ phase: "drawing", sheet: 2, shots: 1 }, mode("drawing", 2, 1)],
    [{ phase: "pointer", sheet: 2, shots: 1 }, null],
    [{ phase: "drawing", sheet: -1, shots: 0 }, null],
    [{ phase: "drawing", sheet: 1.5, shots: 0 }, null],
    [{ phase: "fading", sheet: 1 }, null],
    ["drawing", null],
    [null, null],
  ])("reads %j as %j", (payload, expected) => {
    expect(readStoryInkMode(payload)).toEqual(expected);
  });

  it.each([
    [mode("drawing", 1), /put the marker down/],
    [mode("shooting", 1), null],
    [mode("fading", 1, 3), /screenshot 3/],
    [mode("off", 0), null],
  ])("words %j", (m, expected) => {
    const text = storyInkText(m);
    if (expected === null) expect(text).toBeNull();
    else expect(text).toMatch(expected);
  });
});

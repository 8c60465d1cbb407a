// The recording's ink page against a fake native side: it draws only while the pen or the marker
// is on, and reports each stroke to the native side as a mark.
import { describe, expect, it } from "vitest";
import { fakeNative } from "../../../bridge/fakeNative";
import { InkModel, strokePath } from "./ink";

const native = fakeNative("video_ink");
async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
const sent = (cmd: string) => native.posted.filter((p) => p.cmd === cmd).map((p) => p.args);

describe("the ink page", () => {
  it("draws only while the marker is on and reports each stroke as a mark", async () => {
    native.answer = (cmd) => (cmd === "video_ink_state" ? [true, { take: 4, on: false }] : [true, null]);
    let t = 1000;
    const ink = new InkModel(undefined, () => t);
    await ink.load();
    expect(ink.down({ x: 1, y: 1 })).toBe(false);
    expect(native.posted.map((p) => p.cmd)).toEqual(["video_ink_state"]);
    ink.setMode({ take: 4, on: true });
    expect(ink.down({ x: 10, y: 20 })).toBe(true);
    ink.move([
      { x: 30, y: 5 },
      { x: 25, y: 40 },
    ]);
    t = 1250;
    ink.up();
    await settle();
    expect(sent("video_ink_stroke")).toEqual([{ down: true }, { down: false }]);
    expect(sent("video_ink_mark")).toEqual([{ mark: { id: 1, x1: 10, y1: 5, x2: 30, y2: 40, drawn_ms: 250 } }]);
    // A click without moving leaves a dot and a mark with no size.
    ink.down({ x: 7, y: 8 });
    ink.up();
    await settle();
    expect(sent("video_ink_mark")[1]).toEqual({ mark: { id: 2, x1: 7, y1: 8, x2: 7, y2: 8, drawn_ms: 0 } });
    expect(strokePath(ink.strokes[1].points)).toEqual([["dot", 7, 8]]);
  });

  it("clears with a fade, reports the finished strokes gone and forgets one being drawn", async () => {
    native.answer = () => [true, null];
    const ink = new InkModel(undefined, () => 0);
    ink.setMode({ take: 1, on: true });
    ink.down({ x: 0, y: 0 });
    ink.up();
    ink.down({ x: 5, y: 5 });
    ink.clear();
    expect(ink.fading).toHaveLength(2);
    ink.up();
    await settle();
    expect(sent("video_ink_gone")).toEqual([{ ids: [1], undone: false }]);
    expect(sent("video_ink_stroke").filter((a) => a.down === false)).toHaveLength(1);
    expect(sent("video_ink_mark")).toHaveLength(1);
    native.posted = [];
    ink.clear();
    expect(sent("video_ink_gone")).toEqual([]);
  });

  it("curves through the middles between points", () => {
    expect(
      strokePath([
        { x: 0, y: 0 },
        { x: 10, y: 0 },
        { x: 10, y: 10 },
        { x: 0, y: 10 },
      ]),
    ).toEqual([
      ["move", 0, 0],
      ["quad", 10, 0, 10, 5],
      ["quad", 10, 10, 5, 10],
      ["line", 0, 10],
    ]);
  });
});

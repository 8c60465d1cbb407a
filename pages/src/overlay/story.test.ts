// The pill's story of captures: how the capture events change it, the zone of its stack, and the
// copied-text chips' words.
import { describe, expect, it } from "vitest";
import { chipText, EMPTY_STORY, storyCount, storyReduce, zoneOf, type Story, type StoryEvent } from "./story";

const shot = (sessionId: number, n: number, extra: Record<string, unknown> = {}): StoryEvent => ({
  kind: "shot-added",
  payload: { sessionId, n, image: `/s/${n}.png`, thumb: `/s/${n}.thumb.png`, ...extra },
});
const run = (events: StoryEvent[], from: Story = EMPTY_STORY) => events.reduce(storyReduce, from);

describe("the pill's story", () => {
  it("keeps shots in number order, once each, and texts beside them", () => {
    const s = run([
      shot(4, 2),
      shot(4, 1),
      shot(4, 2),
      { kind: "text-added", payload: { sessionId: 4, id: 1, text: "copied words" } },
    ]);
    expect(s.sessionId).toBe(4);
    expect(s.shots.map((x) => x.n)).toEqual([1, 2]);
    expect(s.texts).toEqual([{ id: 1, text: "copied words" }]);
    expect(storyCount(s)).toBe(3);
  });

  it("takes a shot out only for its own session", () => {
    const s = run([shot(4, 1), shot(4, 2)]);
    expect(run([{ kind: "shot-removed", payload: [3, 1] }], s).shots).toHaveLength(2);
    expect(run([{ kind: "shot-removed", payload: [4, 1] }], s).shots.map((x) => x.n)).toEqual([2]);
    expect(run([{ kind: "shot-removed", payload: [4] }], s)).toBe(s);
    const t = run([{ kind: "text-added", payload: { sessionId: 4, id: 7, text: "x" } }], s);
    expect(run([{ kind: "text-removed", payload: [4, 7] }], t).texts).toEqual([]);
  });

  it("drops a late event of an older dictation and starts afresh for a newer one", () => {
    const s = run([shot(5, 1)]);
    expect(run([shot(4, 3)], s)).toBe(s);
    const newer = run([shot(6, 1)], s);
    expect(newer.sessionId).toBe(6);
    expect(newer.shots).toHaveLength(1);
    expect(run([{ kind: "reset" }], newer)).toEqual(EMPTY_STORY);
  });

  it.each([
    ["no payload", null],
    ["a negative number", { sessionId: 1, n: -1, image: "/a.png" }],
    ["a fraction", { sessionId: 1, n: 1.5, image: "/a.png" }],
    ["no picture", { sessionId: 1, n: 1 }],
    ["a text id for a shot", { sessionId: "1", n: 1, image: "/a.png" }],
  ])("ignores a shot with %s", (_, payload) => {
    expect(run([{ kind: "shot-added", payload }])).toBe(EMPTY_STORY);
  });

  it("shows the picture itself when no thumbnail came, and marks a drawing", () => {
    const s = run([{ kind: "shot-added", payload: { sessionId: 1, n: 1, image: "/a.png", drawn: true } }]);
    expect(s.shots[0]).toEqual({ n: 1, image: "/a.png", thumb: "/a.png", drawn: true });
  });
});

describe("the stack's zone", () => {
  it.each([
    [{ x: 10.4, y: 20.6, width: 40, height: 30 }, { x: 10, y: 20, width: 41, height: 31 }],
    [{ x: 0, y: 0, width: 40, height: 30 }, { x: 0, y: 0, width: 40, height: 30 }],
    [{ x: 5, y: 5, width: 0, height: 30 }, null],
    [null, null],
  ])("%o covers %o", (rect, zone) => {
    expect(zoneOf(rect)).toEqual(zone);
  });
});

describe("copied-text chips", () => {
  it("keep one short line", () => {
    expect(chipText("  two\nlines  ")).toBe("two lines");
    expect(chipText("a".repeat(50), 10)).toBe(`${"a".repeat(9)}…`);
  });
});

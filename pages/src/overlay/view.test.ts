// The pill's state through the events of a dictation: a show that is overtaken before its side is
// learnt, what a new show clears, the previews' hover against an empty story, and which bar shows.
import { describe, expect, it } from "vitest";
import { meterBars, unionBox } from "./logic";
import { barOf, listening, pillReduce, pillStart, previewsOutlived, type PillAction, type PillView } from "./view";

function run(actions: PillAction[], from: PillView = pillStart()): PillView {
  return actions.reduce(pillReduce, from);
}

const shot = (sessionId: number, n: number): PillAction => ({
  type: "story",
  event: { kind: "shot-added", payload: { sessionId, n, image: `/s${n}.png` } },
});

describe("showing and hiding", () => {
  it("shows once its side is learnt, and only for the newest show or hide", () => {
    const first = run([{ type: "show", payload: "recording" }]);
    const second = run([{ type: "show", payload: "transcribing" }], first);
    // The side learnt for the first show arrives after the second was asked for.
    const late = pillReduce(second, { type: "placed", asked: first.asked, side: "top", state: "recording" });
    expect(late.shown).toBe(false);
    const placed = pillReduce(late, { type: "placed", asked: second.asked, side: "right", state: "transcribing" });
    expect(placed).toMatchObject({ shown: true, side: "right", state: "transcribing" });

    // A hide between the show and its side keeps the pill hidden.
    const shown = run([{ type: "show", payload: "recording" }]);
    const hidden = run([{ type: "hide" }, { type: "placed", asked: shown.asked, side: "bottom", state: "recording" }], shown);
    expect(hidden.shown).toBe(false);
  });

  it("a new listening show starts the meter and live text afresh; a working show keeps them", () => {
    const used = run([
      { type: "levels", levels: [1, 1, 1] },
      { type: "silent", payload: true },
      { type: "live", payload: { committed: "hello", tentative: " wor" } },
      { type: "notice", payload: "nothingHeard" },
      { type: "working", payload: { kind: "modelComing" } },
      { type: "percent", payload: 40 },
    ]);
    expect(used).toMatchObject({ ready: true, silent: true, notice: "nothingHeard", working: "modelComing", percent: 40 });

    const listeningAgain = pillReduce(used, { type: "show", payload: "streaming" });
    expect(listeningAgain).toMatchObject({ ready: false, silent: false, notice: null, working: null, percent: null });
    expect(listeningAgain.live).toEqual({ committed: "", tentative: "" });
    expect(listeningAgain.bars).toEqual(meterBars([]));

    const working = pillReduce(used, { type: "show", payload: "transcribing" });
    expect(working).toMatchObject({ silent: true, notice: null, working: null, percent: null });
    expect(working.live.committed).toBe("hello");
    // A payload that is no phase name shows the recording phase.
    expect(run([{ type: "show", payload: 7 }, { type: "placed", asked: 1, side: "bottom", state: "recording" }]).state).toBe("recording");
  });

  it.each([
    ["no payload", undefined, { committed: "", tentative: "" }],
    ["numbers", { committed: 3, tentative: null }, { committed: "", tentative: "" }],
    ["texts", { committed: "a", tentative: "b" }, { committed: "a", tentative: "b" }],
  ])("live text from %s", (_, payload, live) => {
    expect(run([{ type: "live", payload }]).live).toEqual(live);
  });
});

describe("the story's previews", () => {
  it("hovering an empty stack opens nothing; leaving closes the list too", () => {
    expect(run([{ type: "hover", inside: true }]).previews).toBe(false);
    const open = run([shot(1, 1), { type: "hover", inside: true }, { type: "list", open: true }]);
    expect(open).toMatchObject({ previews: true, list: true });
    // Hovering again keeps the list; leaving closes both.
    expect(pillReduce(open, { type: "hover", inside: true }).list).toBe(true);
    expect(pillReduce(open, { type: "hover", inside: false })).toMatchObject({ previews: false, list: false });
  });

  it("a reset closes the previews, the list and the large view; a large view closes the previews", () => {
    const open = run([shot(1, 1), { type: "hover", inside: true }, { type: "list", open: true }]);
    const large = pillReduce(open, { type: "large", open: true });
    expect(large).toMatchObject({ previews: false, largeOpen: true, list: true });
    expect(pillReduce(large, { type: "story", event: { kind: "reset" } })).toMatchObject({
      previews: false,
      list: false,
      largeOpen: false,
      story: { sessionId: null, shots: [] },
    });
  });

  it("the open previews outlive neither their last capture nor the dictation", () => {
    const open = run([{ type: "show", payload: "recording" }, { type: "placed", asked: 1, side: "bottom", state: "recording" }, shot(4, 1), { type: "hover", inside: true }]);
    expect(previewsOutlived(open)).toBe(false);
    expect(previewsOutlived(run([{ type: "story", event: { kind: "shot-removed", payload: [4, 1] } }], open))).toBe(true);
    expect(previewsOutlived(run([{ type: "hide" }], open))).toBe(true);
    expect(previewsOutlived(run([{ type: "hover", inside: false }, { type: "hide" }], open))).toBe(false);
  });
});

describe("the bar beside the pill", () => {
  const listeningPill = run([{ type: "show", payload: "recording" }, { type: "placed", asked: 1, side: "bottom", state: "recording" }, shot(1, 1)]);
  const previews = pillReduce(listeningPill, { type: "hover", inside: true });
  const minutesOut = run([{ type: "notice", payload: "minutesOut" }, { type: "card", open: true }], listeningPill);
  it.each<[string, PillView, number, ReturnType<typeof barOf>]>([
    ["no previews open", listeningPill, 400, null],
    ["previews in a grown window", previews, 400, "previews"],
    ["previews before the window grew", previews, 130, null],
    ["their list", pillReduce(previews, { type: "list", open: true }), 400, "list"],
    ["previews over a notice", pillReduce(previews, { type: "notice", payload: "nothingHeard" }), 400, null],
    ["previews over a working pill", run([{ type: "show", payload: "transcribing" }, { type: "placed", asked: 2, side: "bottom", state: "transcribing" }], previews), 400, null],
    ["the minutes card", minutesOut, 400, "card"],
    ["the card its window refused", pillReduce(minutesOut, { type: "card", open: false }), 400, null],
    ["the card after the notice changed", pillReduce(minutesOut, { type: "notice", payload: "minutesLow" }), 400, null],
    ["the card answered", pillReduce(minutesOut, { type: "card-answered" }), 400, null],
  ])("%s", (_, view, height, bar) => {
    expect(barOf(view, height, 100)).toBe(bar);
  });

  it("listens only in a listening phase with no notice", () => {
    expect(listening(listeningPill)).toBe(true);
    expect(listening(pillReduce(listeningPill, { type: "working", payload: '{"kind":"modelComing"}' }))).toBe(false);
    expect(listening(pillReduce(listeningPill, { type: "notice", payload: "" }))).toBe(true);
  });
});

describe("the box that takes the mouse", () => {
  it("is the smallest box around the card and the bar", () => {
    expect(unionBox([])).toBeNull();
    expect(
      unionBox([
        { x: 10, y: 100, width: 300, height: 80 },
        { x: 0, y: 0, width: 200, height: 90 },
      ]),
    ).toEqual({ x: 0, y: 0, width: 310, height: 180 });
  });
});

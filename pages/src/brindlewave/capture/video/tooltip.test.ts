// The recording bar's tooltip: when it shows, follows and hides, and where it is placed.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TIP_DELAY_MS, TIP_FOLLOW_MS, TipTimer, placeTip, type Tip } from "./tooltip";

const pause: Tip = { text: "Pause", left: 120, top: 60, width: 32 };
const restart: Tip = { text: "Start again", left: 160, top: 60, width: 32 };

describe("when the bar's tooltip shows and hides", () => {
  let shown: (string | null)[];
  let timer: TipTimer;

  beforeEach(() => {
    vi.useFakeTimers();
    shown = [];
    timer = new TipTimer((tip) => shown.push(tip?.text ?? null), () => Date.now());
  });
  afterEach(() => {
    timer.dispose();
    vi.useRealTimers();
  });

  it("waits for the pointer to rest on a control", () => {
    timer.enter(pause);
    vi.advanceTimersByTime(TIP_DELAY_MS - 1);
    expect(shown).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual(["Pause"]);
  });

  it("never shows for a control the pointer left before the delay", () => {
    timer.enter(pause);
    vi.advanceTimersByTime(400);
    timer.leave();
    vi.advanceTimersByTime(2_000);
    expect(shown).toEqual([]);
    // Nothing closed, so the next control waits the whole delay again.
    timer.enter(restart);
    vi.advanceTimersByTime(TIP_DELAY_MS - 1);
    expect(shown).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual(["Start again"]);
  });

  it.each([
    [0, true],
    [TIP_FOLLOW_MS - 1, true],
    [TIP_FOLLOW_MS, false],
    [1_000, false],
  ])("after a tooltip closed %d ms before, the next shows at once: %s", (gap, atOnce) => {
    timer.enter(pause);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    timer.leave();
    vi.advanceTimersByTime(gap);
    timer.enter(restart);
    expect(shown).toEqual(atOnce ? ["Pause", null, "Start again"] : ["Pause", null]);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    expect(shown).toEqual(["Pause", null, "Start again"]);
  });

  it("moves straight to the next control while one is showing", () => {
    timer.enter(pause);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    timer.enter(restart);
    expect(shown).toEqual(["Pause", "Start again"]);
  });

  it("hides once, and a leave with nothing shown says nothing", () => {
    timer.leave();
    timer.enter(pause);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    timer.leave();
    timer.leave();
    expect(shown).toEqual(["Pause", null]);
  });

  it("fires nothing after the page went away", () => {
    timer.enter(pause);
    timer.dispose();
    vi.advanceTimersByTime(5_000);
    expect(shown).toEqual([]);
  });
});

describe("where the bar's tooltip goes", () => {
  // A 340-wide window whose bar body starts 100 down.
  it.each([
    ["centred over its control", { left: 150, top: 110, width: 40 }, 60, { left: 140, bottom: 94 }],
    ["kept inside on the left", { left: 8, top: 110, width: 20 }, 80, { left: 6, bottom: 94 }],
    ["kept inside on the right", { left: 300, top: 110, width: 32 }, 90, { left: 244, bottom: 94 }],
    ["wider than the window", { left: 150, top: 110, width: 40 }, 400, { left: 6, bottom: 94 }],
    ["above a control that stands above the bar", { left: 8, top: 40, width: 324 }, 200, { left: 70, bottom: 34 }],
  ])("%s", (_, control, tipWidth, at) => {
    expect(placeTip({ text: "", ...control }, tipWidth, 100, 340)).toEqual(at);
  });
});

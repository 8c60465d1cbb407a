// The recording bar's rules: the clock, the texts and flags read from its state, its questions, and
// the countdown and outline windows' payloads.
import { describe, expect, it } from "vitest";
import type { BarState } from "../../../bridge/commands";
import {
  INITIAL_BAR,
  barView,
  countdownDigit,
  deleteAsks,
  formatDuration,
  keepQuestion,
  markShotsLabel,
  missingSeconds,
  outlineBox,
  warningLine,
} from "./logic";

const state = (over: Partial<BarState>): BarState => ({ ...INITIAL_BAR, ...over });

describe("the recording clock", () => {
  it.each([
    [0, "0:00"],
    [59_900, "0:59"],
    [61_500, "1:01"],
    [3_725_000, "1:02:05"],
    [-5, "0:00"],
    [Number.NaN, "0:00"],
  ])("%d ms reads %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it("runs on while recording and stands while paused", () => {
    expect(barView(state({ phase: "recording", elapsed_ms: 61_500 }), 0).clock).toBe("1:01");
    expect(barView(state({ phase: "recording", elapsed_ms: 61_500 }), 750).clock).toBe("1:02");
    expect(barView(state({ phase: "paused", elapsed_ms: 61_500 }), 5_000).clock).toBe("1:01");
  });
});

describe("the bar's texts and flags", () => {
  it("says starting, finishing or the clock", () => {
    expect(barView(state({ phase: "starting" }), 0).timeText).toBe("Starting…");
    expect(barView(state({ phase: "stopping" }), 0).timeText).toBe("Finishing…");
    const resuming = barView(state({ phase: "paused", resuming: true, takes: { count: 2, last_seconds: 3 } }), 0);
    expect(resuming.timeText).toBe("Starting…");
    expect(resuming.busy).toBe(true);
    expect(resuming.showDropTake).toBe(false);
    const paused = barView(state({ phase: "paused", takes: { count: 2, last_seconds: 3 } }), 0);
    expect(paused.busy).toBe(false);
    expect(paused.showDropTake).toBe(true);
    expect(barView(state({ phase: "paused" }), 0).showDropTake).toBe(false);
  });

  it("writes each warning", () => {
    expect(warningLine(state({ warning: { kind: "started" } }), "⌘⇧5")).toEqual({
      title: "Recording",
      detail: "· ⌘⇧5 to stop",
      underWay: false,
    });
    expect(warningLine(state({ warning: { kind: "recovered", missing: 0.04 } }), "")?.detail).toBe(
      "It stopped for 0.1 s. That moment isn't in the video.",
    );
    expect(warningLine(state({ warning: { kind: "recovered", missing: 2.56 } }), "")?.detail).toContain("2.6 s");
    expect(warningLine(state({ warning: { kind: "restarting" } }), "")?.underWay).toBe(true);
    expect(warningLine(state({ warning: { kind: "micSilent" } }), "")?.title).toBe("No sound from your microphone");
    expect(warningLine(state({ warning: { kind: "lowDisk" } }), "")?.title).toBe("The disk is nearly full");
    expect(warningLine(state({}), "")).toBeNull();
    expect(missingSeconds(12)).toBe("12");
  });

  it("counts the marks in words", () => {
    expect(markShotsLabel(1)).toBe("1 screenshot of what you marked");
    expect(markShotsLabel(3)).toBe("3 screenshots of what you marked");
  });
});

describe("the bar's questions", () => {
  it("close when the cancel key asks, sending keep", () => {
    expect(keepQuestion("restart", state({ phase: "recording", escaping: true }))).toEqual({ question: null, sendKeep: true });
    expect(keepQuestion("delete", state({ phase: "paused" }))).toEqual({ question: "delete", sendKeep: false });
    expect(keepQuestion("delete", state({ phase: "stopping" }))).toEqual({ question: null, sendKeep: false });
    expect(keepQuestion(null, state({ phase: "recording", escaping: true }))).toEqual({ question: null, sendKeep: false });
  });

  it("asks before deleting only in a take", () => {
    expect(deleteAsks(state({ phase: "recording" }))).toBe(true);
    expect(deleteAsks(state({ phase: "paused" }))).toBe(true);
    expect(deleteAsks(state({ phase: "starting" }))).toBe(false);
  });
});

describe("the countdown and outline payloads", () => {
  it.each([
    [3, 3],
    [1, 1],
    [0, null],
    [-1, null],
    [1.5, null],
    ["2", null],
    [null, null],
  ])("countdown %s shows %s", (payload, shown) => expect(countdownDigit(payload)).toBe(shown));

  it("reads a rectangle or nothing", () => {
    expect(outlineBox({ x: 1, y: 2, width: 3, height: 4 })).toEqual({ x: 1, y: 2, width: 3, height: 4 });
    expect(outlineBox(null)).toBeNull();
    expect(outlineBox({ x: 1, y: 2, width: 0, height: 4 })).toBeNull();
    expect(outlineBox({ x: "1", y: 2, width: 3, height: 4 })).toBeNull();
  });
});

// The cloud minutes' words: minutes and seconds left, the lines of the group, problems and the
// fallback engine's text.
import { describe, expect, it } from "vitest";
import { fallbackText, lineText, minutesText, problemText, secondsText, shownProblems } from "./logic";
import type { CloudState } from "../bridge/commands";

const base: CloudState = {
  engine: "mac",
  available: true,
  keyEnding: null,
  problem: null,
  fallbackModel: null,
  keyterms: [],
  languageNotInCloud: false,
  minutes: { minutesLeft: null, problem: null },
  meanwhile: "nothing",
  meanwhileOnMac: "nothing",
};

describe("cloud words", () => {
  it("names every problem and falls back for a new one", () => {
    expect(problemText("wrongKey")).toContain("refused this key");
    expect(problemText(null)).toBeNull();
    expect(problemText("somethingNew")).toBe("Something went wrong (somethingNew).");
  });
  it("never shows minutes the server did not give", () => {
    expect(minutesText(base)).toBe("Not known yet");
    expect(minutesText({ ...base, minutes: { minutesLeft: 1, problem: null } })).toBe("1 minute left");
    expect(minutesText({ ...base, minutes: { minutesLeft: 0, problem: "outOfMinutes" } })).toBe("0 minutes left");
  });
  it.each([
    ["a failed key check alone", null, "Deepgram refused this key. Check that it was copied whole.", null],
    ["the same words kept as the problem", "Deepgram refused this key. Check that it was copied whole.", "Deepgram refused this key. Check that it was copied whole.", null],
    ["another problem beside it", "Deepgram is busy. Try again in a moment.", "Paste a key first.", "Deepgram is busy. Try again in a moment."],
    ["the problem alone", "Deepgram is busy. Try again in a moment.", null, "Deepgram is busy. Try again in a moment."],
  ])("shows %s once", (_what, problem, error, top) => {
    expect(shownProblems(problem, error)).toEqual({ problem: top, error });
  });
  it("writes history lines with signed minutes", () => {
    expect(secondsText(-65)).toBe("-1:05");
    expect(secondsText(600)).toBe("+10:00");
    expect(lineText({ id: 1, kind: "dictation", seconds: -12, at: "2026-12-01T10:00:00Z" })).toBe(
      "2026-12-01 10:00:00 UTC  Tidy  -0:12",
    );
  });
  it("says what steps in", () => {
    expect(fallbackText({ ...base, fallbackModel: "Whisper Small" })).toContain("Whisper Small");
    expect(fallbackText({ ...base, meanwhileOnMac: "waiting" })).toContain("still downloading");
  });
});

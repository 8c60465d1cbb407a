// The pill's rules: notice words and buttons, reading a notice payload, the level meter's bars, and
// the pill's side and when it takes the mouse.
import { describe, expect, it } from "vitest";
import { meterBars, noticeButton, noticeText, readNotice, sideOf, takesMouse } from "./logic";

describe("notice buttons", () => {
  it.each([
    ["nothingHeard", null],
    ["noMicrophone", null],
    ["nowOnThisMac", null],
    ["notKept", null],
    ["pasteOnClipboard", null],
    ["pastedOnClipboardToo", null],
    ["micNotAllowed", "open_microphone_settings_from_pill"],
    ["modelMissing", "download_missing_model_from_pill"],
    ["pasteFailed", "open_home_from_pill"],
    ["modelComingSavedOnHome", "open_home_from_pill"],
    ["noModel", "open_speech_models"],
    ["somethingNew", "open_speech_models"],
  ])("%s sends %s", (code, button) => {
    expect(noticeButton(code)).toBe(button);
  });

  it("words an unknown code in general terms", () => {
    expect(noticeText("somethingNew")).toMatch(/went wrong/);
    expect(noticeText("nothingHeard")).toBe("Nothing was heard");
  });
});

describe("reading a notice payload", () => {
  it.each([
    ["nothingHeard", "nothingHeard"],
    ['"nothingHeard"', "nothingHeard"],
    ['{"kind":"modelComing","model":"small"}', "modelComing"],
    [{ kind: "tidyDown", model: "" }, "tidyDown"],
    [null, null],
    ["", null],
    [42, null],
  ])("%j reads as %j", (payload, code) => {
    expect(readNotice(payload)).toBe(code);
  });
});

describe("level meter", () => {
  it("keeps sixteen bars with a floor, clamps and ignores junk", () => {
    const bars = meterBars([0, 1, 4, -1, "x", null]);
    expect(bars).toHaveLength(16);
    expect(bars[0]).toBeCloseTo(0.12);
    expect(bars[1]).toBeCloseTo(1);
    expect(bars[2]).toBeCloseTo(1);
    expect(bars[3]).toBeCloseTo(0.12);
    expect(bars[4]).toBeCloseTo(0.12);
    expect(bars[15]).toBeCloseTo(0.12);
    expect(meterBars(undefined)).toHaveLength(16);
  });
  it("grows with the level", () => {
    const [quiet, loud] = meterBars([0.04, 0.5]);
    expect(loud).toBeGreaterThan(quiet);
  });
});

describe("place and mouse", () => {
  it("stands right only when the bar is in use, else follows the setting", () => {
    expect(sideOf(true, "top")).toBe("right");
    expect(sideOf(false, "top")).toBe("top");
    expect(sideOf(false, "bottom")).toBe("bottom");
    expect(sideOf(false, undefined)).toBe("bottom");
  });

  const card = { x: 20, y: 15, width: 280, height: 56 };
  it.each([
    [{ x: 100, y: 40, width: 320, height: 86 }, true],
    [{ x: 17, y: 40, width: 320, height: 86 }, true],
    [{ x: 15, y: 40, width: 320, height: 86 }, false],
    [{ x: -1, y: -1, width: 320, height: 86 }, false],
    [{ x: 100, y: 40, width: 394, height: 86 }, null],
  ])("pointer %j takes the mouse: %j", (report, expected) => {
    expect(takesMouse(report, 320, 86, card)).toBe(expected);
  });
});

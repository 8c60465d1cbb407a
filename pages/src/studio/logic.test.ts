// The studio's word rules: struck words and the clips that follow from them, and corrections.
import { describe, expect, it } from "vitest";
import { clipsFromStruck, correctWord, isStruck, shownWord, toggleStruck, wordStretch } from "./logic";

describe("struck words and the clips that follow", () => {
  it("keeps everything around the struck stretches and nothing for no stretch", () => {
    expect(clipsFromStruck([], 10)).toEqual([]);
    expect(clipsFromStruck([[2, 3]], 10)).toEqual([
      { start: 0, end: 2, speed: 1 },
      { start: 3, end: 10, speed: 1 },
    ]);
    expect(clipsFromStruck([[0, 1], [9, 10]], 10)).toEqual([{ start: 1, end: 9, speed: 1 }]);
  });
  it("toggles a word's stretch on and off", () => {
    const once = toggleStruck([], 1, 2);
    expect(isStruck(once, [1, 2])).toBe(true);
    expect(toggleStruck(once, 1, 2)).toEqual([]);
  });
  it("takes a word without an end up to the next word", () => {
    const words = [
      { text: "a", start: 1, end: null },
      { text: "b", start: 2.5, end: 3 },
    ];
    expect(wordStretch(words, 0, 10)).toEqual([1, 2.5]);
    expect(wordStretch(words, 1, 10)).toEqual([2.5, 3]);
  });
});

describe("corrections", () => {
  it("sets, shows and drops a correction", () => {
    const c = correctWord([], 2, "teh", "the");
    expect(shownWord(c, 2, "teh")).toBe("the");
    expect(shownWord(c, 3, "teh")).toBe("teh");
    expect(correctWord(c, 2, "teh", " teh ")).toEqual([]);
  });
});

// The studio's word rules: struck words and the clips that follow from them, and corrections.
import { describe, expect, it } from "vitest";
import {
  backdropUrl,
  clipsFromStruck,
  correctWord,
  isStruck,
  ownBackdrop,
  pickedPath,
  shownWord,
  toggleStruck,
  wordStretch,
} from "./logic";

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

describe("picture backdrops", () => {
  const wallpapers = [{ path: "/usr/share/backgrounds/hills.jpg" }];
  it.each([
    [{ background_kind: "image", background_file: "/home/a/Pictures/me.png" }, "/home/a/Pictures/me.png"],
    [{ background_kind: "image", background_file: "/usr/share/backgrounds/hills.jpg" }, null],
    [{ background_kind: "image", background_file: null }, null],
    [{ background_kind: "image", background_file: "" }, null],
    [{ background_kind: "gradient", background_file: "/home/a/Pictures/me.png" }, null],
  ])("the user's own picture of %j is %j", (edit, own) => {
    expect(ownBackdrop(edit, wallpapers)).toBe(own);
  });
  it.each([
    ["/home/a/x.jpg", "/backdrop-files/2f686f6d652f612f782e6a7067"],
    ["/é", "/backdrop-files/2fc3a9"],
  ])("addresses %s in the page scheme", (path, url) => {
    expect(backdropUrl(path)).toBe(url);
  });
  it.each([
    ["/home/a/x.png", "/home/a/x.png"],
    [["/home/a/y.png"], "/home/a/y.png"],
    [null, null],
    ["", null],
    [[], null],
    [42, null],
  ])("takes the dialog's answer %j as %j", (picked, path) => {
    expect(pickedPath(picked)).toBe(path);
  });
});

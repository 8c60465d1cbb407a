// The recording card's rules: sizes and folders as shown, the status line, how transcript and guide
// events change the card, the More menu and its keys, and the deleted note and preview.
import { describe, expect, it } from "vitest";
import { videoTexts } from "./texts";
import { asCard, cardKey, formatSize, goneIn, guideAfter, moveLight, previewStart, seekTime, shortFolder, statusLine, tildePath, transcriptAfter, type Card } from "./card";
import { testCard as base } from "./testCard";

describe("sizes on the card", () => {
  it.each([
    [2_500_000, "2.5 MB"],
    [999_999, "1000 KB"],
    [400, "1 KB"],
    [0, "1 KB"],
    [1_000_000, "1.0 MB"],
    [1_234_567_890, "1.23 GB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe("folders on the card", () => {
  it.each([
    ["/home/ana/Videos/Pravik", "~/Videos/Pravik", "Videos › Pravik"],
    ["/Users/bo/Movies/Pravik/", "~/Movies/Pravik", "Movies › Pravik"],
    ["/home/ana", "~", "Home"],
    ["/srv/media/clips/work", "/srv/media/clips/work", "clips › work"],
  ])("%s", (path, tilde, short) => {
    expect(tildePath(path.replace(/\/$/, ""))).toBe(tilde);
    expect(shortFolder(path)).toBe(short);
  });
});

describe("the status line", () => {
  const line = (c: Partial<Card>, failed = false, tr: "working" | "done" | null = null, g: "working" | "done" | "failed" | null = null) =>
    statusLine({ ...base, ...c }, failed, tr, g);
  it.each([
    ["a failure first", line({ saved_in: "/x" }, true, "working"), "That didn't work. Please try again.", null],
    ["saved before the transcript", line({ saved_in: "/home/ana/Videos/Pravik" }, false, "working"), "Saved", "in Videos › Pravik"],
    ["the transcript under way", line({}, false, "working", "working"), "Writing what you said…", "No need to wait"],
    ["the guide under way", line({}, false, "done", "working"), "Getting it ready to paste…", "No need to wait"],
    ["the guide failed", line({}, false, "done", "failed"), "Couldn’t make the guide for your agent", "Copy still sends the video and what you said."],
    ["the guide ready, kept a day", line({}, false, "done", "done"), "Ready to paste", "Kept until tomorrow"],
    ["the transcript ready, kept 30 days", line({ kept_days: 30 }, false, "done"), "Transcript ready", "Kept for 30 days"],
    ["ready, kept for good", line({ kept_days: null }, false, null, "done"), "Ready to paste", null],
  ])("%s", (_name, got, title, detail) => {
    expect(got?.title).toBe(title);
    expect(got?.detail ?? null).toBe(detail);
  });
  it("shows nothing before anything happened", () => expect(line({})).toBeNull());
  it("marks a failure as an alert", () => expect(line({}, true)?.alert).toBe(true));
});

describe("transcript and guide events", () => {
  it("ignores another recording's events", () => {
    expect(transcriptAfter(base, { path: "/other.mp4", state: "done" })).toBeUndefined();
    expect(guideAfter(base, { path: "/other.mp4", state: "failed" })).toBeUndefined();
    expect(transcriptAfter(null, { path: base.path, state: "done" })).toBeUndefined();
  });
  it.each([
    ["working", "working", "working"],
    ["done", "done", "done"],
    ["failed", null, "failed"],
    ["odd", null, null],
  ])("state %s", (state, tr, g) => {
    expect(transcriptAfter(base, { path: base.path, state })).toBe(tr);
    expect(guideAfter(base, { path: base.path, state })).toBe(g);
  });
});

describe("the More menu and the keys", () => {
  it("moves the light between Save as and Close, wrapping", () => {
    expect(moveLight(0, true)).toBe(1);
    expect(moveLight(moveLight(0, true), true)).toBe(0);
    expect(moveLight(0, false)).toBe(1);
    expect(moveLight(null, true)).toBe(0);
    // Delete lit by the pointer: the keys never choose it.
    expect(moveLight(2, true)).toBe(0);
  });
  const key = (k: string, mods: Partial<{ metaKey: boolean; ctrlKey: boolean; shiftKey: boolean }> = {}) => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    [key("Escape"), base, "close"],
    [key("c", { ctrlKey: true }), base, "copy"],
    [key("c"), base, null],
    [key("s", { ctrlKey: true }), base, "save"],
    [key("S", { ctrlKey: true, shiftKey: true }), base, "saveAs"],
    // Super is the desktop's key here, not the card's: alone or with Ctrl it does nothing.
    [key("c", { metaKey: true }), base, null],
    [key("s", { metaKey: true, ctrlKey: true }), base, null],
    [key("Escape", { metaKey: true }), base, "close"],
    [key("s", { ctrlKey: true }), { ...base, saved_in: "/x" }, "saveAs"],
    [key("e", { ctrlKey: true }), base, "edit"],
    [key("e", { ctrlKey: true }), { ...base, editable: false }, null],
  ])("%o", (e, card, want) => expect(cardKey(e, card)).toBe(want));
});

describe("the deleted note and the preview", () => {
  it("counts 5 down to 1 and stays there", () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(goneIn)).toEqual([5, 4, 3, 2, 1, 1, 1]);
  });
  it("starts the preview at a tenth of a second, or half a short one", () => {
    expect(previewStart(12)).toBe(0.1);
    expect(previewStart(0.1)).toBe(0.05);
    expect(previewStart(-1)).toBe(0);
  });
  it("reads a card record and refuses anything else", () => {
    expect(asCard(null)).toBeNull();
    expect(asCard({ seconds: 1 })).toBeNull();
    expect(asCard({ ...base, kept_days: null })?.kept_days).toBeNull();
  });
});

describe("the card's wording on this desktop", () => {
  // The keys the card names are the ones its key handling takes: Ctrl, never the Mac's signs.
  it("names Ctrl keys and the folder, not the Mac's", () => {
    const all = Object.values(videoTexts.card).join("\n");
    expect(all).not.toMatch(/[⌘⇧⌥]|Finder/);
    for (const [text, letter] of [
      [videoTexts.card.copyTitle, "C"],
      [videoTexts.card.editTitle, "E"],
      [videoTexts.card.saveTitle, "S"],
      [videoTexts.card.copyKey, "C"],
      [videoTexts.card.pasteHint, "V"],
    ])
      expect(text).toContain(`Ctrl+${letter}`);
  });
});

describe("the preview's bar", () => {
  it.each([
    // x, left, width, seconds, seek to
    [60, 10, 200, 8, 2],
    [10, 10, 200, 8, 0],
    [210, 10, 200, 8, 8],
    [-40, 10, 200, 8, 0], // dragged past either end: held to the recording
    [900, 10, 200, 8, 8],
    [60, 10, 0, 8, 0], // a bar not laid out yet, or a length not known
    [60, 10, 200, 0, 0],
  ])("a press at %d on a bar from %d, %d wide, of %d s seeks to %d s", (x, left, width, seconds, want) =>
    expect(seekTime(x, left, width, seconds)).toBeCloseTo(want),
  );
});

// The library's rules: transcript lines and the one being said, the recordings search, file names
// and sizes, day headings and the screenshots filter.
import { describe, expect, it } from "vitest";
import type { RecordingItem, Screenshot } from "../bridge/commands";
import { currentLine, dayHeading, exportName, fileUrl, saidAround, screenshotMatches, searchRecordings, sizeText, transcriptLines } from "./logic";

function rec(over: Partial<RecordingItem>): RecordingItem {
  return {
    path: "/v/a.mp4", name: "a", namedByDate: false, recordedAtMs: Date.UTC(2026, 2, 7, 12), seconds: 3, width: 320,
    height: 240, bytes: 1000, editedCopy: false, savedIn: null, keptUntilMs: null, transcript: null,
    canTranscribe: false, picture: null, exports: [], ...over,
  };
}

describe("transcript lines", () => {
  it("reads the times the transcript file writes and keeps other lines untimed", () => {
    expect(transcriptLines("[0:01.5] Hello there.\n\n[12:03] Later\nno time")).toEqual([
      { at: 1.5, text: "Hello there." },
      { at: 723, text: "Later" },
      { at: null, text: "no time" },
    ]);
    const lines = transcriptLines("[0:00.0] a\n[0:02.0] b");
    expect(currentLine(lines, 1.9)).toBe(0);
    expect(currentLine(lines, 2.0)).toBe(1);
  });
});

describe("recordings search", () => {
  const items = [
    rec({ path: "/v/meeting.mp4", name: "meeting" }),
    rec({ path: "/v/b.mp4", name: "b", transcript: "[0:00.0] We talked about the budget.\n[0:03.0] Then lunch." }),
    rec({ path: "/v/c.mp4", name: "c", transcript: "[0:00.0] A long first sentence that goes on and on and\n[0:05.0] ends here with tea." }),
    rec({ path: "/v/d.mp4", name: "d", exports: [{ path: "/v/d-styled.gif", isGif: true, madeAtMs: 0, seconds: 1, width: 1, height: 1, bytes: 1, savedIn: null, keptUntilMs: null, transcript: null, hasEdit: false }] }),
  ];
  it("finds names, transcript lines, joined lines and export names", () => {
    expect(searchRecordings(items, "MEETING").map((m) => m.item.name)).toEqual(["meeting"]);
    expect(searchRecordings(items, "budget")).toEqual([{ item: items[1], snippet: "We talked about the budget." }]);
    const joined = searchRecordings(items, "and ends");
    expect(joined).toHaveLength(1);
    expect(joined[0].snippet?.startsWith("…")).toBe(true);
    expect(joined[0].snippet).toContain("and ends here");
    expect(searchRecordings(items, "d-styled").map((m) => m.snippet)).toEqual([null]);
  });
});

describe("names and sizes", () => {
  it("names exports and writes sizes in decimal units", () => {
    expect(exportName({ isGif: false, width: 1920, height: 1080 } as never)).toBe("MP4, 1080p");
    expect(exportName({ isGif: true, width: 1, height: 1 } as never)).toBe("GIF");
    expect(sizeText(400)).toBe("1 KB");
    expect(sizeText(999_499)).toBe("999 KB");
    expect(sizeText(2_345_678)).toBe("2.3 MB");
    expect(fileUrl("/a b/ç.mp4")).toBe("/library-files/%2Fa%20b%2F%C3%A7.mp4");
  });
  it("heads days as today, yesterday or the date", () => {
    const now = new Date(2026, 2, 7, 15);
    expect(dayHeading(new Date(2026, 2, 7, 1).getTime(), now)).toBe("Today");
    expect(dayHeading(new Date(2026, 2, 6, 23).getTime(), now)).toBe("Yesterday");
    expect(dayHeading(new Date(2025, 2, 6).getTime(), now)).toContain("2025");
  });
});

describe("screenshots", () => {
  const shot: Screenshot = {
    path: "/d/stories/x/01.png", thumb: "/d/stories/x/01.thumb.png", capturedAtMs: 0, width: 1, height: 1, sizeBytes: 1,
    clipId: 3, clipPath: null, pinned: false, sourceName: "Firefox", text: "invoice total",
    dictation: { entryId: 1, n: 1, text: "Please check [Screenshot 1] the numbers" },
  };
  it("finds two words from the picture and the dictation, and filters pinned ones", () => {
    expect(screenshotMatches(shot, "invoice numbers", "all")).toBe(true);
    expect(screenshotMatches(shot, "invoice missing", "all")).toBe(false);
    expect(screenshotMatches(shot, "", "pinned")).toBe(false);
  });
  it("quotes what was said around the marker, cut at words", () => {
    expect(saidAround("Please check [Screenshot 1] the numbers", 1)).toBe("Please check the numbers");
    const long = "word ".repeat(80) + "[Screenshot 2] " + "after ".repeat(60);
    const said = saidAround(long, 2);
    expect(said.startsWith("…")).toBe(true);
    expect(said.endsWith("…")).toBe(true);
    expect(said).not.toContain("[Screenshot");
    expect(saidAround("no marker here", 4)).toBe("no marker here");
  });
});

// The library's rules: transcript lines and the one being said, the recordings search, file names
// and sizes, day headings, the screenshots filter, the Recordings view's state as a reducer and the
// marks of guides and transcripts being written.
import { describe, expect, it } from "vitest";
import type { RecordingItem, RecordingsList, Screenshot } from "../bridge/commands";
import {
  currentLine,
  dayHeading,
  exportName,
  fileUrl,
  markJob,
  NO_MARKS,
  recordingsReducer,
  recordingsStart,
  saidAround,
  screenshotMatches,
  searchRecordings,
  sizeText,
  transcriptLines,
  type JobEvent,
  type JobMarks,
  type RecordingsAction,
  type RecordingsState,
} from "./logic";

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

describe("the Recordings view's state", () => {
  const run = (actions: RecordingsAction[], from: RecordingsState = recordingsStart("/v/a.mp4")) => actions.reduce(recordingsReducer, from);
  const list = (items: RecordingItem[]): RecordingsList => ({ supported: true, saveDir: null, transcribes: true, items });
  const first = list([rec({}), rec({ path: "/v/b.mp4", name: "b" })]);
  const shown = run([{ type: "listed", list: first }]);

  it.each<[string, RecordingsAction[], Partial<RecordingsState>]>([
    ["a read that changed nothing keeps the list shown", [{ type: "listed" }], { list: first, status: "ready" }],
    ["a read that fails after one that worked keeps the view", [{ type: "list-failed" }], { status: "ready", list: first }],
    ["a route selects its recording and clears the search", [{ type: "search", text: "x" }, { type: "route", path: "/v/b.mp4" }], { selected: "/v/b.mp4", search: "" }],
    ["a new selection shows its original from the start, without a notice", [{ type: "preview", path: "/v/a-styled.mp4" }, { type: "notice", text: "n" }, { type: "position", seconds: 4 }, { type: "selection-shown" }], { previewing: null, notice: null, position: 0 }],
    ["a flash goes when its time is up", [{ type: "flash", text: "Copied" }, { type: "flash-over", text: "Copied" }], { flash: null }],
    ["a newer flash outlives the older one's time", [{ type: "flash", text: "Copied" }, { type: "flash", text: "Path copied" }, { type: "flash-over", text: "Copied" }], { flash: "Path copied" }],
    ["the panels and the delete question switch", [{ type: "panel", panel: "exports" }, { type: "confirm", confirm: { kind: "export", path: "/v/x.gif" } }], { panel: "exports", confirm: { kind: "export", path: "/v/x.gif" } }],
    ["a line asked to play is where the player goes", [{ type: "seek", to: 2.5 }], { seekTo: 2.5 }],
    ["a clicked line sends the player to its time", [{ type: "play-line", at: 2.5 }], { seekTo: 2.5 }],
    ["the same line clicked again sends it there again", [{ type: "play-line", at: 2.5 }, { type: "play-line", at: 2.5 }], { seekTo: 2.5001 }],
  ])("%s", (_, actions, expected) => {
    expect(run(actions, shown)).toMatchObject(expected);
  });

  it("fails only a first read, and starts on the recording it was given", () => {
    expect(run([{ type: "list-failed" }])).toMatchObject({ status: "failed", list: null, selected: "/v/a.mp4" });
  });

  it("puts a saved recording in its place and selects it there", () => {
    const saved = rec({ path: "/home/Videos/a.mp4", savedIn: "/home/Videos" });
    const s = run([{ type: "saved", item: saved, was: "/v/a.mp4" }], shown);
    expect(s.list?.items.map((i) => i.path)).toEqual(["/home/Videos/a.mp4", "/v/b.mp4"]);
    expect(s.selected).toBe("/home/Videos/a.mp4");
  });
});

describe("the marks of guides and transcripts", () => {
  const run = (events: JobEvent[]) => events.reduce(markJob, NO_MARKS);
  const seen = (m: JobMarks) => ({ working: [...m.working], failed: [...m.failed] });

  it.each<[string, JobEvent[], { working: string[]; failed: string[] }]>([
    ["a guide being written", [{ kind: "guide", path: "/v/a.mp4", state: "working" }], { working: ["/v/a.mp4"], failed: [] }],
    ["a guide that ended", [{ kind: "guide", path: "/v/a.mp4", state: "working" }, { kind: "guide", path: "/v/a.mp4", state: "done" }], { working: [], failed: [] }],
    ["a transcript that found no speech", [{ kind: "asked", path: "/v/a.mp4" }, { kind: "transcript", path: "/v/a.mp4", state: "failed" }], { working: [], failed: ["/v/a.mp4"] }],
    ["a transcript asked again after it failed", [{ kind: "transcript", path: "/v/a.mp4", state: "failed" }, { kind: "asked", path: "/v/a.mp4" }], { working: ["/v/a.mp4"], failed: [] }],
    ["a transcript written", [{ kind: "transcript", path: "/v/a.mp4", state: "working" }, { kind: "transcript", path: "/v/a.mp4", state: "done" }], { working: [], failed: [] }],
    ["an ask the command refused", [{ kind: "asked", path: "/v/a.mp4" }, { kind: "ask-failed", path: "/v/a.mp4" }], { working: [], failed: [] }],
    ["other recordings keep their marks", [{ kind: "asked", path: "/v/a.mp4" }, { kind: "guide", path: "/v/b.mp4", state: "done" }], { working: ["/v/a.mp4"], failed: [] }],
  ])("%s", (_, events, expected) => {
    expect(seen(run(events))).toEqual(expected);
  });
});

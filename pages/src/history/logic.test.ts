// The Dictation view's rules: shown text and markers, search and filters, excerpts, day headings,
// the list under history events and paging, the view's state as a reducer, and the bar graph of a
// WAV file.
import { describe, expect, it } from "vitest";
import type { AppSettings, HistoryEntry } from "../bridge/commands";
import {
  DICTATION_START,
  appendPage,
  applyHistoryEvent,
  clock,
  dayHeading,
  dictationReducer,
  displayedText,
  excerpt,
  groupByDay,
  highlightParts,
  matches,
  neighbourAfterRemoval,
  selectedEntry,
  shortcutHint,
  shouldKeepLoading,
  playedTime,
  summarizeWav,
  textWithScreenshots,
  wordCount,
  type DictationAction,
  type DictationState,
} from "./logic";

function entry(id: number, text: string, extra: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id,
    file_name: `vakro-${id}.wav`,
    timestamp: 1_767_625_620 - id * 60,
    saved: false,
    title: "",
    transcription_text: text,
    post_processed_text: null,
    post_process_prompt: null,
    post_process_requested: false,
    ...extra,
  };
}

describe("shown text", () => {
  it.each([
    ["plain words", "plain words", 2],
    ["  spaced \n\t out  ", "spaced out", 2],
    ["look [Screenshot 1] here [Screenshot 12]", "look here", 2],
    ["[Screenshot 3]", "", 0],
    ["", "", 0],
  ])("%j shows %j with %i words", (text, shown, words) => {
    expect(displayedText(text)).toBe(shown);
    expect(wordCount(displayedText(text))).toBe(words);
  });

  it("gives markers with a shot their picture path and leaves the others", () => {
    const text = "a [Screenshot 1] b [Screenshot 2] c [Screenshot 3]";
    const shots = [
      { n: 1, image: "/s/1.png", thumb: null },
      { n: 3, image: "/s/3.png", thumb: null },
    ];
    expect(textWithScreenshots(text, shots)).toBe(
      "a [Screenshot 1: /s/1.png] b [Screenshot 2] c [Screenshot 3: /s/3.png]",
    );
  });
});

describe("search and filters", () => {
  const list = [entry(1, "Buy Milk"), entry(2, "call [Screenshot 1] mom"), entry(3, "milk again", { saved: true })];
  it.each([
    ["", "all", [1, 2, 3]],
    ["MILK", "all", [1, 3]],
    ["  milk ", "pinned", [3]],
    ["", "shots", [2]],
    ["nothing", "all", []],
  ] as const)("search %j with filter %s shows %j", (search, filter, ids) => {
    expect(list.filter((e) => matches(e, search, filter)).map((e) => e.id)).toEqual(ids);
  });

  it("starts an excerpt near a late match, at a word boundary", () => {
    const early = "the word target is early";
    expect(excerpt(early, "target")).toBe(early);
    const late = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen target end";
    const cut = excerpt(late, "TARGET");
    expect(cut.startsWith("…")).toBe(true);
    expect(cut.endsWith("target end")).toBe(true);
    expect(late.includes(cut.slice(1))).toBe(true);
    expect(late[late.indexOf(cut.slice(1)) - 1]).toBe(" ");
  });

  it("marks every match, ignoring case", () => {
    expect(highlightParts("Ab ab", "ab")).toEqual([
      { text: "Ab", hit: true },
      { text: " ", hit: false },
      { text: "ab", hit: true },
    ]);
  });
});

describe("days", () => {
  const now = new Date(2026, 0, 5, 15, 7);
  const at = (y: number, m: number, d: number, h = 12) => new Date(y, m, d, h).getTime() / 1000;
  it.each([
    [at(2026, 0, 5, 1), "Today"],
    [at(2026, 0, 4, 23), "Yesterday"],
    [at(2026, 0, 1), "Thursday, January 1"],
    [at(2025, 11, 31), "Wednesday, December 31, 2025"],
  ])("%i is %s", (seconds, heading) => {
    expect(dayHeading(seconds, now)).toBe(heading);
  });

  it("groups consecutive entries of one local day", () => {
    const list = [
      entry(1, "a", { timestamp: at(2026, 0, 5, 14) }),
      entry(2, "b", { timestamp: at(2026, 0, 5, 9) }),
      entry(3, "c", { timestamp: at(2026, 0, 3) }),
    ];
    expect(groupByDay(list, now).map((g) => [g.heading, g.entries.map((e) => e.id)])).toEqual([
      ["Today", [1, 2]],
      ["Saturday, January 3", [3]],
    ]);
  });

  it("writes the player's clock as minutes and two-digit seconds", () => {
    expect([clock(0), clock(9.7), clock(75), clock(Number.NaN)]).toEqual(["0:00", "0:09", "1:15", "0:00"]);
  });
});

describe("the loaded list", () => {
  it("puts added entries on top once and replaces updated ones", () => {
    const list = [entry(2, "b"), entry(1, "a")];
    const added = applyHistoryEvent(list, { action: "added", entry: entry(3, "c") });
    expect(added.map((e) => e.id)).toEqual([3, 2, 1]);
    expect(applyHistoryEvent(added, { action: "added", entry: entry(3, "c") })).toBe(added);
    const updated = applyHistoryEvent(added, { action: "updated", entry: entry(2, "new") });
    expect(updated.find((e) => e.id === 2)?.transcription_text).toBe("new");
    expect(applyHistoryEvent(updated, { action: "deleted", id: 2 })).toBe(updated);
    expect(applyHistoryEvent(updated, { action: "toggled", id: 2 })).toBe(updated);
  });

  it("appends a page without the entries an event brought in already", () => {
    expect(appendPage([entry(5, ""), entry(4, "")], [entry(4, ""), entry(3, "")]).map((e) => e.id)).toEqual([5, 4, 3]);
  });

  it("moves the selection to the next shown entry, else the previous", () => {
    const shown = [entry(3, ""), entry(2, ""), entry(1, "")];
    expect(neighbourAfterRemoval(shown, 3)).toBe(2);
    expect(neighbourAfterRemoval(shown, 1)).toBe(2);
    expect(neighbourAfterRemoval([entry(1, "")], 1)).toBe(null);
  });

  it("keeps loading by itself only while a search, a filter or a wanted entry needs more pages", () => {
    const base = { hasMore: true, loading: false, search: "", filter: "all" as const, wantedId: null, loaded: [entry(1, "")] };
    expect(shouldKeepLoading(base)).toBe(false);
    expect(shouldKeepLoading({ ...base, search: "x" })).toBe(true);
    expect(shouldKeepLoading({ ...base, filter: "pinned" })).toBe(true);
    expect(shouldKeepLoading({ ...base, wantedId: 90 })).toBe(true);
    expect(shouldKeepLoading({ ...base, wantedId: 1 })).toBe(false);
    expect(shouldKeepLoading({ ...base, search: "x", loading: true })).toBe(false);
    expect(shouldKeepLoading({ ...base, search: "x", hasMore: false })).toBe(false);
  });
});

describe("the view's state", () => {
  const run = (actions: DictationAction[], from: DictationState = DICTATION_START) => actions.reduce(dictationReducer, from);
  const loaded = run([{ type: "page", first: true, entries: [entry(3, "c"), entry(2, "b [Screenshot 1]"), entry(1, "a")], hasMore: true }]);
  const ids = (s: DictationState) => s.entries.map((e) => e.id);

  it.each<[string, DictationAction[], Partial<DictationState>]>([
    ["a first page replaces the list and is ready", [{ type: "page", first: true, entries: [entry(9, "")], hasMore: false }], { status: "ready", hasMore: false }],
    ["a first page that fails fails the view", [{ type: "page-failed", first: true }], { status: "failed", hasMore: true }],
    ["a later page that fails only stops the paging", [{ type: "page-failed", first: false }], { status: "ready", hasMore: false }],
    ["a route's item clears search and filter and waits for it", [{ type: "search", text: "x" }, { type: "filter", filter: "pinned" }, { type: "open", id: 90 }], { search: "", filter: "all", selectedId: 90, wantedId: 90 }],
    ["a pick of the user's ends a route's wait", [{ type: "open", id: 90 }, { type: "select", id: 2 }], { selectedId: 2, wantedId: null }],
    ["a right click selects its row and keeps the wait", [{ type: "open", id: 90 }, { type: "menu", menu: { id: 2, x: 4, y: 5 } }], { selectedId: 2, wantedId: 90, menu: { id: 2, x: 4, y: 5 } }],
    ["closing the menu keeps the selection", [{ type: "menu", menu: { id: 2, x: 4, y: 5 } }, { type: "menu", menu: null }], { selectedId: 2, menu: null }],
    ["a retry that fails ends with its notice", [{ type: "retry", id: 3, text: "c" }, { type: "retry-ended", notice: "Couldn’t transcribe it. Try again." }], { retrying: null, notice: "Couldn’t transcribe it. Try again." }],
    ["a retry that succeeds keeps the notice there was", [{ type: "notice", text: "Screenshots copied" }, { type: "retry", id: 3, text: "c" }, { type: "retry-ended" }], { retrying: null, notice: "Screenshots copied" }],
    ["the delete question opens and closes", [{ type: "confirm", id: 3 }, { type: "confirm", id: null }], { confirming: null }],
    ["a copy marks the button until the mark is taken off", [{ type: "copied", on: true }], { copied: true }],
    ["the mark of a copy goes", [{ type: "copied", on: true }, { type: "copied", on: false }], { copied: false }],
  ])("%s", (_, actions, expected) => {
    expect(run(actions, loaded)).toMatchObject(expected);
  });

  it("keeps the list under pages and history events", () => {
    const more = run([{ type: "page", first: false, entries: [entry(1, "a"), entry(0, "z")], hasMore: false }], loaded);
    expect(ids(more)).toEqual([3, 2, 1, 0]);
    const heard = run([{ type: "history", payload: { action: "added", entry: entry(4, "d") } }], more);
    expect(ids(heard)).toEqual([4, 3, 2, 1, 0]);
  });

  it("flips a pin at once and back when the command fails", () => {
    const pinned = run([{ type: "pin", id: 2 }], loaded);
    expect(pinned.entries.find((e) => e.id === 2)?.saved).toBe(true);
    expect(run([{ type: "pin", id: 2 }], pinned).entries).toEqual(loaded.entries);
  });

  it("selects the shown neighbour of a deleted entry, and puts all back when the delete fails", () => {
    const gone = run([{ type: "removed", id: 3 }], loaded);
    expect([ids(gone), gone.selectedId]).toEqual([[2, 1], 2]);
    // The neighbour is one the filter shows: the only story leaves nothing to select.
    expect(run([{ type: "removed", id: 2 }], loaded).selectedId).toBe(1);
    expect(run([{ type: "filter", filter: "shots" }, { type: "removed", id: 2 }], loaded).selectedId).toBe(null);
    const back = run([{ type: "remove-failed", before: loaded.entries, id: 3 }], gone);
    expect(back).toMatchObject({ entries: loaded.entries, selectedId: 3, notice: "Couldn’t delete it. Try again." });
  });

  it("gathers the screenshots of stories as they are found", () => {
    const shot = { n: 1, image: "/a/01.png", thumb: null };
    const s = run([{ type: "stories", found: { "a.wav": [shot] } }, { type: "stories", found: { "b.wav": [] } }], loaded);
    expect(s.stories).toEqual({ "a.wav": [shot], "b.wav": [] });
  });

  it("tells the first-use hint the shortcut and its use once the settings are read", () => {
    const settings = (bindings: AppSettings["bindings"], activation: string) =>
      ({ bindings, shortcut_activation: activation }) as unknown as AppSettings;
    const key = { transcribe: { id: "transcribe", name: "", description: "", default_binding: "", current_binding: "ctrl+space" } } as unknown as AppSettings["bindings"];
    expect(shortcutHint(DICTATION_START.settings)).toBe(null);
    const read = run([{ type: "settings", settings: settings(key, "hold") }]);
    expect(shortcutHint(read.settings)).toEqual({ binding: "ctrl+space", hold: true });
    expect(shortcutHint(settings(key, "toggle"))).toEqual({ binding: "ctrl+space", hold: false });
    expect(shortcutHint(settings({} as AppSettings["bindings"], "hold"))).toEqual({ binding: "", hold: true });
  });

  it("shows the chosen entry, else the first one unless a route waits for one not loaded", () => {
    const shown = loaded.entries;
    expect(selectedEntry(shown, { selectedId: 2, wantedId: null })?.id).toBe(2);
    expect(selectedEntry(shown, { selectedId: null, wantedId: null })?.id).toBe(3);
    expect(selectedEntry(shown, { selectedId: 90, wantedId: 90 })).toBe(null);
    expect(selectedEntry([], { selectedId: null, wantedId: null })).toBe(null);
  });
});

function wav(samples: number[], rate = 16000): Uint8Array {
  const data = samples.length * 2;
  const b = new DataView(new ArrayBuffer(44 + data));
  const put = (at: number, s: string) => [...s].forEach((c, i) => b.setUint8(at + i, c.charCodeAt(0)));
  put(0, "RIFF");
  b.setUint32(4, 36 + data, true);
  put(8, "WAVE");
  put(12, "fmt ");
  b.setUint32(16, 16, true);
  b.setUint16(20, 1, true);
  b.setUint16(22, 1, true);
  b.setUint32(24, rate, true);
  b.setUint32(28, rate * 2, true);
  b.setUint16(32, 2, true);
  b.setUint16(34, 16, true);
  put(36, "data");
  b.setUint32(40, data, true);
  samples.forEach((s, i) => b.setInt16(44 + 2 * i, s, true));
  return new Uint8Array(b.buffer);
}

describe("the bar graph", () => {
  it("scales each block's peak to the largest and tells the duration", () => {
    const samples = new Array(16000).fill(0).map((_, i) => (i < 8000 ? 1000 : -4000));
    const s = summarizeWav(wav(samples), 40);
    expect(s?.duration).toBe(1);
    expect(s?.bars.length).toBe(40);
    expect(s?.bars[0]).toBe(0.25);
    expect(s?.bars[39]).toBe(1);
  });

  it("gives silence flat bars and refuses what is not 16-bit PCM WAV", () => {
    expect(summarizeWav(wav([0, 0, 0]))?.bars.every((b) => b === 0)).toBe(true);
    expect(summarizeWav(new TextEncoder().encode("not a wav file at all"))).toBeNull();
    expect(summarizeWav(new Uint8Array(3))).toBeNull();
  });
});

describe("the playing clock", () => {
  it.each([
    // anchor, engine time, now (ms), duration, shown
    ["runs on by the wall clock while the engine says 0", { at: 0, since: 1000 }, 0, 2500, 3, 1.5],
    ["takes the engine's time when it is further on", { at: 0, since: 1000 }, 2.2, 2500, 3, 2.2],
    ["runs on from a seek", { at: 1.25, since: 1000 }, 1.25, 1500, 3, 1.75],
    ["stops at the end", { at: 0, since: 0 }, 0, 60000, 2.9, 2.9],
    ["shows the engine's time when not playing", null, 0.8, 99999, 3, 0.8],
    ["treats a missing engine time as 0", null, Number.NaN, 0, 3, 0],
  ] as const)("%s", (_what, anchor, engine, now, duration, shown) => {
    expect(playedTime(anchor, engine, now, duration)).toBeCloseTo(shown, 6);
  });

  it("follows the playback rate", () => {
    expect(playedTime({ at: 0, since: 0 }, 0, 1000, 10, 2)).toBeCloseTo(2, 6);
  });
});

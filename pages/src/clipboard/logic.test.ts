// The clip list's rules against a fake native side: the search waits 80 ms after the last letter
// and asks at once when cleared, a late answer is dropped, the tabs, the keyboard moves, the local
// picture addresses and what a clip offers.
import { describe, expect, it } from "vitest";
import { fakeNative } from "../bridge/fakeNative";
import type { Clip, PanelData } from "../bridge/commands";
import {
  ClipQuery,
  canOpen,
  canPaste,
  clipFileUrl,
  dictationEntryId,
  keepSelection,
  loadPanelData,
  moveSelection,
  nextKind,
  swatch,
  tabs,
  type Timers,
} from "./logic";

const native = fakeNative("clipboard_panel");

// Timers the test moves by hand.
class FakeTimers implements Timers {
  now = 0;
  private queue: { at: number; fn: () => void; id: number }[] = [];
  private next = 1;
  set(fn: () => void, ms: number) {
    const id = this.next++;
    this.queue.push({ at: this.now + ms, fn, id });
    return id;
  }
  clear(handle: unknown) {
    this.queue = this.queue.filter((t) => t.id !== handle);
  }
  advance(ms: number) {
    this.now += ms;
    const due = this.queue.filter((t) => t.at <= this.now);
    this.queue = this.queue.filter((t) => t.at > this.now);
    for (const t of due) t.fn();
  }
}

const data = (n: number, extra: Partial<PanelData> = {}): PanelData => ({
  clips: [],
  kindCounts: {},
  total: n,
  bytes: 0,
  paused: false,
  keepDays: 30,
  appIcons: {},
  ...extra,
});

const clip = (id: number, extra: Partial<Clip> = {}): Clip => ({
  id,
  kind: "text",
  text: "t",
  preview: "t",
  sourceApp: null,
  sourceName: null,
  copiedAt: 0,
  pinned: false,
  pasteCount: 0,
  imagePath: null,
  thumbPath: null,
  filePaths: [],
  sizeBytes: 0,
  agentGuide: false,
  fileMissing: false,
  ...extra,
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("asking for the list", () => {
  it("sends one request 80 ms after three quick letters, and one at once when the search is cleared", async () => {
    const timers = new FakeTimers();
    const calls: string[] = [];
    const q = new ClipQuery(
      async (query) => {
        calls.push(query);
        return data(0);
      },
      () => {},
      () => {},
      timers,
    );
    q.setQuery("a");
    timers.advance(50);
    q.setQuery("ab");
    timers.advance(50);
    q.setQuery("abc");
    timers.advance(79);
    expect(calls).toEqual([]);
    timers.advance(1);
    expect(calls).toEqual(["abc"]);
    q.setQuery("");
    expect(calls).toEqual(["abc", ""]);
    q.setKind("link");
    expect(calls).toEqual(["abc", "", ""]);
  });

  it("drops an answer that comes after a newer request started", async () => {
    const seen: number[] = [];
    const resolvers: ((d: PanelData) => void)[] = [];
    const q = new ClipQuery(
      () => new Promise<PanelData>((r) => resolvers.push(r)),
      (d) => seen.push(d.total),
      () => {},
      new FakeTimers(),
    );
    void q.reload();
    void q.reload();
    resolvers[1](data(2));
    resolvers[0](data(1));
    await flush();
    expect(seen).toEqual([2]);
  });

  it("asks the native side with the search, the tab and no limit, and words a failure", async () => {
    native.answer = (cmd, args) =>
      cmd === "clipboard_panel_data" ? (args.kind === "image" ? [false, "The clipboard history is not available"] : [true, data(3)]) : null;
    await expect(loadPanelData("milk", null)).resolves.toMatchObject({ total: 3 });
    expect(native.posted[0]).toMatchObject({ cmd: "clipboard_panel_data", args: { query: "milk", kind: null, limit: null } });
    const errors: string[] = [];
    const q = new ClipQuery(loadPanelData, () => {}, (m) => errors.push(m), new FakeTimers());
    q.setKind("image");
    await flush();
    expect(errors).toEqual(["The clipboard history is not available"]);
  });
});

describe("what the list shows", () => {
  it("has a tab for all and for each kind with clips, keeping the open one", () => {
    const d = data(5, { kindCounts: { text: 3, link: 2 } });
    expect(tabs(d, null).map((t) => [t.kind, t.count])).toEqual([
      [null, 5],
      ["text", 3],
      ["link", 2],
    ]);
    expect(tabs(d, "image").map((t) => t.kind)).toEqual([null, "text", "link", "image"]);
  });

  it("moves the selection within the list and keeps the same clip across reloads", () => {
    expect(moveSelection(0, 3, "ArrowDown")).toBe(1);
    expect(moveSelection(2, 3, "ArrowDown")).toBe(2);
    expect(moveSelection(0, 3, "ArrowUp")).toBe(0);
    expect(moveSelection(1, 3, "End")).toBe(2);
    expect(moveSelection(5, 0, "ArrowDown")).toBe(-1);
    const before = clip(7);
    expect(keepSelection(before, 0, [clip(9), clip(7)])).toBe(1);
    expect(keepSelection(before, 4, [clip(9), clip(8)])).toBe(1);
    expect(keepSelection(before, 0, [])).toBe(-1);
  });

  it("Tab goes round All and the kinds that have clips, by name; Shift+Tab goes back", () => {
    const counts = { text: 3, image: 1, link: 2 };
    expect(nextKind(counts, null, false)).toBe("image");
    expect(nextKind(counts, "image", false)).toBe("link");
    expect(nextKind(counts, "text", false)).toBeNull();
    expect(nextKind(counts, null, true)).toBe("text");
    // A kind that no longer has clips starts again from All.
    expect(nextKind(counts, "video", false)).toBeNull();
    expect(nextKind(undefined, null, false)).toBeNull();
  });

  it("serves only the history's own pictures", () => {
    expect(clipFileUrl("/home/u/.local/share/com.pravik.desktop/clips/ab-12.png")).toBe("/clip-files/ab-12.png");
    expect(clipFileUrl("/d/clips/icons/firefox.png")).toBe("/clip-files/icons/firefox.png");
    expect(clipFileUrl("/home/u/Pictures/x.png")).toBeNull();
    expect(clipFileUrl("/d/clips/../secret.png")).toBeNull();
    expect(clipFileUrl("/d/clips/a b.png")).toBeNull();
    expect(clipFileUrl(null)).toBeNull();
  });

  it("offers open and paste by kind, and a swatch only for a real colour", () => {
    expect(canOpen(clip(1, { kind: "link" }))).toBe(true);
    expect(canOpen(clip(1))).toBe(false);
    expect(canOpen(clip(1, { kind: "video", filePaths: ["/v.mp4"], fileMissing: true }))).toBe(false);
    expect(canPaste(clip(1, { kind: "video", filePaths: ["/v.mp4"], fileMissing: true }))).toBe(false);
    expect(canPaste(clip(1, { kind: "files", filePaths: ["/f"] }))).toBe(true);
    expect(swatch(clip(1, { kind: "color", text: "#12ab34" }))).toBe("#12ab34");
    expect(swatch(clip(1, { kind: "color", text: "red; background: url(x)" }))).toBeNull();
    expect(swatch(clip(1, { kind: "text", text: "#fff" }))).toBeNull();
  });

  it("finds a dictation clip's history entry among the newest hundred", async () => {
    native.answer = (cmd) =>
      cmd === "get_history_entries"
        ? [true, { entries: [{ id: 4, transcription_text: "other", post_processed_text: null }, { id: 9, transcription_text: "raw", post_processed_text: "Tidy words." }], has_more: false }]
        : null;
    await expect(dictationEntryId(clip(1, { kind: "dictation", text: "Tidy words." }))).resolves.toBe("9");
    expect(native.posted[0]).toMatchObject({ cmd: "get_history_entries", args: { cursor: null, limit: 100 } });
    await expect(dictationEntryId(clip(1, { kind: "dictation", text: "nowhere" }))).resolves.toBeNull();
  });
});

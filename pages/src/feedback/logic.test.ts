// The Send feedback view's rules against a fake native side: sending and its notices, the draft,
// attaching and its limits, the history picker's offer, the sent state, the question, Help's copy.
import { describe, expect, it } from "vitest";
import { fakeNative } from "../bridge/fakeNative";
import type { FeedbackItem } from "../bridge/commands";
import type { CaptureKeys, DictationKey } from "../app/dictationKey";
import { copyLabel } from "./HelpView";
import {
  DRAFT_KEY,
  ANSWER_NOT_KEPT,
  ERRORS,
  FeedbackStore,
  TEXT,
  addLabel,
  answerNotice,
  attachNotice,
  helpShortcuts,
  buildCaptures,
  caption,
  captureHint,
  pickerEmptyText,
  errorNotice,
  keyCaps,
  tileLabel,
  whenText,
  newArrivals,
  percent,
  pickerBody,
  pickerOffer,
  sendDraft,
  sentView,
  toggleChoice,
  type CaptureEntry,
  type DraftStorage,
} from "./logic";
import { flipUsage } from "../usage/logic";
import { resolveTarget } from "../app/routes";

const native = fakeNative("main");

class MemoryStorage implements DraftStorage {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

const shot = (path: string, bytes = 10, at = 1): CaptureEntry => ({ kind: "image", path, thumb: null, bytes, at });
const clip = (path: string, bytes = 10, seconds = 65, at = 1): CaptureEntry => ({
  kind: "video",
  path,
  thumb: null,
  bytes,
  seconds,
  at,
});

describe("the send view", () => {
  it("refuses an empty text without calling, and sends the text exactly as typed", async () => {
    const store = new FeedbackStore(new MemoryStorage());
    store.setText("  \n ");
    expect(await sendDraft(store)).toBe("Write something first.");
    expect(native.posted).toHaveLength(0);
    store.setText("  it froze  ");
    store.attach(shot("/a.png"));
    native.answer = (cmd) => (cmd === "feedback_send" ? [true, { localId: "local-1-1", sent: true, reportId: "r", question: null }] : null);
    expect(await sendDraft(store)).toBeNull();
    expect(native.posted[0].cmd).toBe("feedback_send");
    expect(native.posted[0].args).toEqual({ text: "  it froze  ", files: [{ path: "/a.png", kind: "image" }] });
    expect(store.sent?.localId).toBe("local-1-1");
    expect(store.text).toBe("");
    expect(store.attached).toEqual([]);
    expect(store.sending).toBe(false);
  });

  it("words every error code and keeps the draft", async () => {
    for (const [code, notice] of [...Object.entries(ERRORS), ["boom", TEXT.failed]]) {
      const store = new FeedbackStore(new MemoryStorage());
      store.setText("hello");
      native.answer = (cmd) => (cmd === "feedback_send" ? [false, code] : null);
      expect(await sendDraft(store)).toBe(notice);
      expect(store.text).toBe("hello");
      expect(store.sent).toBeNull();
      expect(store.sending).toBe(false);
    }
    expect(ERRORS.refused).toBe("Pravik’s server didn’t take that. Your words are still here; try again later.");
  });

  it("keeps the draft in local storage and reads back at most five attachments", () => {
    const storage = new MemoryStorage();
    const store = new FeedbackStore(storage);
    store.setText("draft");
    expect(JSON.parse(storage.getItem(DRAFT_KEY)!)).toEqual({ text: "draft", attached: [] });
    store.setText("");
    store.attach(shot("/a.png"));
    store.detach("/a.png");
    expect(storage.getItem(DRAFT_KEY)).toBeNull();
    storage.setItem(DRAFT_KEY, JSON.stringify({ text: "t", attached: Array.from({ length: 7 }, (_, i) => shot(`/${i}`)) }));
    expect(new FeedbackStore(storage).attached).toHaveLength(5);
    storage.setItem(DRAFT_KEY, JSON.stringify({ text: 5, attached: [] }));
    expect(new FeedbackStore(storage).text).toBe("");
    storage.setItem(DRAFT_KEY, "{nope");
    expect(new FeedbackStore(storage).text).toBe("");
  });

  it("attaches within the limits, in the order of its checks", () => {
    const store = new FeedbackStore(new MemoryStorage());
    expect(store.attach(shot("/big.png", 26_214_400))).toBe("added");
    expect(store.attach(shot("/big.png"))).toBe("already");
    const over = shot("/over.png", 26_214_401);
    expect(attachNotice(store.attach(over), over)).toBe("That screenshot is over 25 MB, too big to send.");
    const long = clip("/long.mp4", 524_288_001);
    expect(attachNotice(store.attach(long), long)).toBe("That recording is over 500 MB, too big to send.");
    for (let i = 0; i < 4; i++) store.attach(shot(`/${i}.png`));
    expect(store.attach(shot("/six.png"))).toBe("full");
    expect(attachNotice("full", shot("/x"))).toBe("Up to 5 screenshots and recordings. Take one off to add another.");
    expect(attachNotice("already", shot("/x"))).toBeNull();
  });

  it("attaches new captures by themselves, but never one the user took off or one from before", () => {
    const known = new Set(["/old.png"]);
    const opened = 10_000;
    const list = [shot("/new.png", 1, 12_000), shot("/early.png", 1, 8_000), shot("/old.png", 1, 1)];
    expect(newArrivals(list, known, opened, ["/gone.png"]).map((e) => e.path)).toEqual(["/new.png"]);
    expect(newArrivals([shot("/gone.png", 1, 11_000)], known, opened, ["/gone.png"])).toEqual([]);
    expect(newArrivals(list, known, opened, [])).toEqual([]);
  });

  it("builds captures newest first, leaving out GIF recordings but not their other exports", () => {
    const caps = buildCaptures(
      [{ path: "/s.png", thumb: "/t.png", sizeBytes: 5, capturedAtMs: 30 }],
      {
        supported: true,
        saveDir: null,
        transcribes: true,
        items: [
          { path: "/r.GIF", picture: null, bytes: 9, seconds: 3, recordedAtMs: 20, exports: [
            { path: "/r.mp4", bytes: 7, seconds: 3, isGif: false },
            { path: "/r2.gif", bytes: 7, seconds: 3, isGif: true },
          ] },
          { path: "/v.mp4", picture: "/p.png", bytes: 4, seconds: 3725, recordedAtMs: 40, exports: [] },
        ],
      },
    );
    expect(caps.map((c) => c.path)).toEqual(["/v.mp4", "/s.png", "/r.mp4"]);
    expect(caps[2].at).toBe(20);
    expect(caption(caps[0])).toBe("Recording · 1:02:05");
    expect(caption(clip("/x", 1, 65))).toBe("Recording · 1:05");
    expect(caption(caps[1])).toBe("Screenshot");
  });
});

describe("the history picker", () => {
  const list = Array.from({ length: 40 }, (_, i) => shot(`/${i}.png`, 1, 100 - i));
  it("offers the 32 newest not attached, and says why when it offers none", () => {
    const offer = pickerOffer(list, [list[0]], true, false);
    expect(offer.tiles).toHaveLength(32);
    expect(offer.tiles[0].path).toBe("/1.png");
    expect(offer.room).toBe(4);
    expect(pickerOffer(list, [], false, false).message).toBe("Loading…");
    expect(pickerOffer([], [], true, true).message).toBe("Couldn’t read your screenshots and recordings.");
    expect(pickerOffer([list[0]], [list[0]], true, false).message).toBe("Everything here is already on your report.");
    expect(pickerOffer([], [], true, false).message).toBe(TEXT.pickerEmpty);
  });
  it("chooses only while there is room and words its buttons", () => {
    expect(pickerBody(pickerOffer(list, list.slice(0, 5), true, false).room)).toBe(
      "Your recent screenshots and recordings. Pick up to 0 more.",
    );
    expect(toggleChoice([], "/a", 0)).toEqual([]);
    expect(toggleChoice(["/a"], "/b", 1)).toEqual(["/a"]);
    expect(toggleChoice(["/a"], "/a", 1)).toEqual([]);
    expect(addLabel(0)).toBe("Add");
    expect(addLabel(2)).toBe("Add 2");
  });
});

describe("the sent state", () => {
  const item = (state: FeedbackItem["state"], files: FeedbackItem["files"], extra: Partial<FeedbackItem> = {}): FeedbackItem => ({
    localId: "l",
    reportId: null,
    question: null,
    state,
    files,
    ...extra,
  });
  it("waits until progress brings the report out of waiting, then lists its files", () => {
    const store = new FeedbackStore(new MemoryStorage());
    const sent = { localId: "l", sent: false, reportId: null, question: null };
    expect(sentView(sent, store.progress)).toMatchObject({ taken: false, rows: [] });
    store.heard({ items: [item("waiting", [])] });
    expect(sentView(sent, store.progress).taken).toBe(false);
    store.heard({
      items: [
        item(
          "sending",
          [
            { name: "a.png", kind: "image", sentBytes: 5, totalBytes: 5, state: "done" },
            { name: "b.mp4", kind: "video", sentBytes: 50, totalBytes: 200, state: "sending" },
            { name: "c.mp4", kind: "video", sentBytes: 0, totalBytes: 9, state: "dropped" },
          ],
          { reportId: "r", question: "Why?" },
        ),
      ],
    });
    const v = sentView(sent, store.progress);
    expect(v.taken).toBe(true);
    expect(v.reportId).toBe("r");
    expect(v.question).toBe("Why?");
    expect(v.rows.map((r) => [r.text, r.percent])).toEqual([
      ["Screenshot sent", null],
      ["Recording still sending, carries on in the background", 25],
      ["c.mp4 couldn’t be sent", null],
    ]);
  });
  it("caps percentages", () => {
    expect(percent(5, 0)).toBe(0);
    expect(percent(300, 200)).toBe(100);
    expect(percent(199, 200)).toBe(99);
  });
  it("sends an answer as typed", async () => {
    native.answer = (cmd) => (cmd === "feedback_answer" ? [false, "offline"] : null);
    const { commands } = await import("../bridge/commands");
    const r = await commands.feedbackAnswer("r", "  because ");
    expect(native.posted[0].args).toEqual({ reportId: "r", answer: "  because " });
    expect(r.status).toBe("error");
  });
  it("says when an answer or a report could not be kept", async () => {
    native.answer = (cmd) => (cmd === "feedback_answer" ? [false, "notKept"] : null);
    const { commands } = await import("../bridge/commands");
    expect(answerNotice(await commands.feedbackAnswer("r", "because"))).toBe(ANSWER_NOT_KEPT);
    native.answer = (cmd) => (cmd === "feedback_answer" ? [false, "offline"] : null);
    expect(answerNotice(await commands.feedbackAnswer("r", "because"))).toBeNull();
    native.answer = (cmd) => (cmd === "feedback_answer" ? [true, null] : null);
    expect(answerNotice(await commands.feedbackAnswer("r", "because"))).toBeNull();
    expect(errorNotice("notKept")).toBe(ERRORS.notKept);
  });
});

describe("words of the form and the picker", () => {
  it("shows the dictation shortcut in this window's notation", () => {
    expect(keyCaps("ctrl+space")).toBe("Ctrl Space");
    expect(keyCaps("")).toBe("Alt Space");
    expect(keyCaps(null)).toBe("Alt Space");
    expect(keyCaps("shift+f5")).toBe("Shift F5");
  });
  it("lists the capture shortcuts that have keys", () => {
    expect(captureHint([{ id: "quick_screenshot", binding: "ctrl+shift+4" }, { id: "video_record", binding: "" }])).toBe(
      "Ctrl Shift 4 screenshot",
    );
    expect(captureHint([{ id: "quick_screenshot", binding: "ctrl+4" }, { id: "video_record", binding: "ctrl+5" }])).toBe(
      "Ctrl 4 screenshot · Ctrl 5 record",
    );
    expect(captureHint([])).toBeNull();
    expect(captureHint(null)).toBeNull();
  });
  it("names picker tiles by kind, length and when", () => {
    const now = new Date(2026, 5, 15, 18, 0).getTime();
    expect(whenText(new Date(2026, 5, 15, 9, 5).getTime(), now)).toBe("9:05 AM");
    expect(whenText(new Date(2026, 2, 3, 9, 5).getTime(), now)).toBe("March 3");
    expect(whenText(new Date(2025, 2, 3, 9, 5).getTime(), now)).toBe("March 3, 2025");
    expect(tileLabel(clip("/c.mp4", 1, 65, new Date(2026, 2, 3).getTime()), now)).toBe("Recording, 1:05, March 3");
  });
});

describe("the help view and the usage switch", () => {
  it("names the copy button's states", () => {
    expect(copyLabel("idle")).toBe("Copy address");
    expect(copyLabel("copied")).toBe("Copied");
    expect(copyLabel("failed")).toBe("Couldn’t copy");
  });
  it("puts the usage switch back when saving fails", async () => {
    const shown: boolean[] = [];
    native.answer = (cmd) => (cmd === "set_usage_counts" ? [false, "disk full"] : null);
    expect(await flipUsage(true, false, (v) => shown.push(v))).toBe(false);
    expect(shown).toEqual([false, true]);
    native.answer = (cmd) => (cmd === "set_usage_counts" ? [true, null] : null);
    expect(await flipUsage(false, true, (v) => shown.push(v))).toBe(true);
    expect(native.posted.at(-1)?.args).toEqual({ on: true });
  });
  it("sends the settings target for feedback to the Send feedback view", () => {
    expect(resolveTarget("settings", "feedback")).toBe("feedback");
    expect(resolveTarget("settings", "general")).toBe("settings");
    expect(resolveTarget("help", null)).toBe("help");
  });
});

describe("Help's key list", () => {
  const binding = (id: string, name: string, current: string) => ({ id, name, description: "", default_binding: current, current_binding: current });
  it("lists the dictation key first, then the capture keys as set now, and leaves out what is off", () => {
    const lines = helpShortcuts(
      [binding("cancel", "Cancel", "escape"), binding("transcribe", "Dictate", "ctrl+alt+space"), binding("transcribe_with_post_process", "Dictate and tidy", "")],
      {
        quick_screenshot: { current: "command+shift+4" },
        quick_window: { current: "" },
        clipboard_panel: { current: "super+v" },
        clipboard_slots: { current: "ctrl+super" },
      },
    );
    expect(lines).toEqual([
      { name: "Dictate", keys: ["Ctrl", "Alt", "Space"] },
      { name: "Cancel a dictation while it records", keys: ["Esc"] },
      { name: "Screenshot of an area", keys: ["Super", "Shift", "4"] },
      { name: "Clipboard history", keys: ["Super", "V"] },
      { name: "Paste a recent clip", keys: ["Ctrl", "Super", "1 … 9"] },
    ]);
    expect(helpShortcuts([], {})).toEqual([]);
  });

  it("lists no key this desktop does not let Pravik hear", () => {
    const bindings = [binding("transcribe", "Dictate", "ctrl+alt+space"), binding("cancel", "Cancel", "escape")];
    const captures = { quick_screenshot: { current: "command+shift+4" }, video_record: { current: "command+shift+5" } };
    const names = (heard: CaptureKeys | null, dictation: DictationKey | null) =>
      helpShortcuts(bindings, captures, heard, dictation).map((l) => l.name);
    const all = ["Dictate", "Cancel a dictation while it records", "Screenshot of an area", "Record the screen"];
    expect(names(null, null)).toEqual(all);
    expect(names({ reach: "listening", refused: [] }, { reach: "listening", advice: "" })).toEqual(all);
    // Per key: the refused ones go, the others stay.
    expect(names({ reach: "listening", refused: ["video_record"] }, { reach: "refused", advice: "" })).toEqual([
      "Cancel a dictation while it records",
      "Screenshot of an area",
    ]);
    expect(names({ reach: "unavailable", refused: [] }, { reach: "unavailable", advice: "" })).toEqual([]);
  });
});

describe("how the form says a capture is taken", () => {
  const both = [
    { id: "quick_screenshot", current_binding: "super+shift+4" },
    { id: "video_record", current_binding: "super+shift+5" },
  ];
  const heard: CaptureKeys = { reach: "listening", refused: [] };
  it.each<[string, unknown, CaptureKeys | null, string | null, string]>([
    ["both heard", both, heard, "Super Shift 4 screenshot · Super Shift 5 record", "Nothing yet. Take a screenshot with Super Shift 4 or record with Super Shift 5."],
    ["not read yet", both, null, "Super Shift 4 screenshot · Super Shift 5 record", "Nothing yet. Take a screenshot with Super Shift 4 or record with Super Shift 5."],
    [
      "screenshot key refused",
      both,
      { reach: "listening", refused: ["quick_screenshot"] },
      "Super Shift 5 record",
      "Nothing yet. Record with Super Shift 5, or take a screenshot from Pravik’s tray menu.",
    ],
    [
      "recording key off",
      [both[0]],
      heard,
      "Super Shift 4 screenshot",
      "Nothing yet. Take a screenshot with Super Shift 4, or record the screen from Pravik’s tray menu.",
    ],
    ["no keys", [], heard, null, "Nothing yet. Take a screenshot or record the screen from Pravik’s tray menu."],
    // GNOME on Wayland: the keys are set but nothing hears them.
    [
      "nothing listens here",
      both,
      { reach: "unavailable", refused: [] },
      "Tray menu: Screenshot of an area · Record the screen",
      "Nothing yet. Take a screenshot or record the screen from Pravik’s tray menu.",
    ],
  ])("%s", (_, choices, keys, hint, empty) => {
    expect(captureHint(choices, keys)).toBe(hint);
    expect(pickerEmptyText(choices, keys)).toBe(empty);
  });
});

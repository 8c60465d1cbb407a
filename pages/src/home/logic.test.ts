// The Home view's content against a fake native side: each part read on its own, a part that
// fails shown as missing rather than as an error, the wording of keys and totals, and the welcome
// line where the dictation key is heard, refused, or cannot be heard on this desktop.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { IpcGlobal } from "../bridge/invoke";
import { countText, greeting, keyCaps, keyRow, readHome, timeSavedText, welcomeLine } from "./logic";

const GNOME_ADVICE =
  "open Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts, choose Add Shortcut, and give the command 'pravik --toggle-transcription' the keys you want";

let answers: Record<string, [boolean, unknown]> = {};

beforeEach(() => {
  answers = {
    get_dictation_stats: [true, { total_words: 1234, total_dictations: 56, words_this_week: 1, minutes_saved: 75 }],
    get_app_settings: [true, { selected_model: "small", bindings: { transcribe: { id: "transcribe", name: "", description: "", default_binding: "", current_binding: "ctrl+space" } } }],
    get_app_dir_path: [true, "/home/u/.local/share/com.pravik.desktop"],
    get_available_models: [true, [{ id: "small", name: "Whisper Small" }]],
    get_transcription_model_status: [true, "small"],
    get_desktop_input: [true, { path: "x11", why: "", dictation_key: "listening", shortcut_advice: "give 'pravik --toggle-transcription' a shortcut in your desktop's keyboard settings" }],
  };
  const fake: IpcGlobal = {
    label: "main",
    post(message: string) {
      const m = JSON.parse(message) as { id: number; cmd: string };
      const a = answers[m.cmd] ?? [false, `unknown command ${m.cmd}`];
      queueMicrotask(() => fake.reply!(m.id, a[0], a[1]));
    },
  };
  (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__ = fake;
});
afterEach(() => {
  delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
});

describe("what Home reads", () => {
  it("gathers the totals, the model, the key and the folder", async () => {
    const d = await readHome();
    expect(d).toEqual({
      stats: { total_words: 1234, total_dictations: 56, words_this_week: 1, minutes_saved: 75 },
      binding: "ctrl+space",
      key: { reach: "listening", advice: "give 'pravik --toggle-transcription' a shortcut in your desktop's keyboard settings" },
      modelId: "small",
      modelName: "Whisper Small",
      modelLoaded: true,
      dataDir: "/home/u/.local/share/com.pravik.desktop",
    });
  });

  it("leaves out what cannot be read and keeps the rest", async () => {
    answers.get_dictation_stats = [false, "database disk image is malformed"];
    answers.get_available_models = [false, "The models are not ready"];
    answers.get_transcription_model_status = [true, null];
    const d = await readHome();
    expect(d.stats).toBeNull();
    expect(d.modelName).toBeNull();
    expect(d.modelLoaded).toBe(false);
    expect(d.binding).toBe("ctrl+space");
    expect(countText(d.stats?.total_words)).toBe("—");
    expect(greeting(d.stats)).toBe("Your totals appear here after your first dictation.");
  });
});

describe("the welcome line", () => {
  const sentence = (l: { lead: string; caps: string[]; rest: string }) => `${l.lead}${l.caps.map((c) => `[${c}]`).join("")}${l.rest}`;

  it.each([
    ["listening", "ctrl+alt+space", "Press [Ctrl][Alt][Space] and speak; your words are typed where your cursor is."],
    ["listening", "", "Set a dictation key in Settings, then press it and speak."],
    ["refused", "ctrl+alt+space", "Pravik couldn’t take [Ctrl][Alt][Space]: another program may hold them. Choose other keys in Settings, then press them and speak."],
    ["refused", "", "Set a dictation key in Settings, then press it and speak."],
    // GNOME on Wayland: no key is heard, set or not, so neither keys nor Settings are offered.
    ["unavailable", "ctrl+alt+space", `Pravik can’t listen for keys on this desktop. To dictate, ${GNOME_ADVICE}: it starts and stops a dictation.`],
    ["unavailable", "", `Pravik can’t listen for keys on this desktop. To dictate, ${GNOME_ADVICE}: it starts and stops a dictation.`],
  ])("dictation key %s, binding %j", async (reach, binding, text) => {
    answers.get_desktop_input = [true, { path: "portal", why: "", dictation_key: reach, shortcut_advice: GNOME_ADVICE }];
    const bindings = { transcribe: { id: "transcribe", name: "", description: "", default_binding: "", current_binding: binding } };
    answers.get_app_settings = [true, { selected_model: "small", bindings }];
    const d = await readHome();
    expect(sentence(welcomeLine(d.binding, d.key))).toBe(text);
  });

  it("names no keys in the key row where none can be heard", () => {
    expect(keyRow("ctrl+space", { reach: "unavailable", advice: GNOME_ADVICE })).toEqual({ note: "This desktop doesn’t let Pravik hear it.", caps: [], value: "Not available here" });
    expect(keyRow("ctrl+space", { reach: "listening", advice: "" })).toEqual({ note: "Change it under Settings.", caps: ["Ctrl", "Space"], value: "" });
    expect(keyRow("", { reach: "refused", advice: "" }).value).toBe("Not set");
  });
});

describe("wording", () => {
  it.each([
    ["ctrl+space", ["Ctrl", "Space"]],
    ["option+shift+d", ["Alt", "Shift", "D"]],
    ["super+F5", ["Super", "F5"]],
    ["", []],
  ])("keys %j", (binding, caps) => expect(keyCaps(binding)).toEqual(caps));

  it.each([
    [0, 0, "0 min"],
    [0, 3, "Under a minute"],
    [42, 9, "42 min"],
    [60, 9, "1 h"],
    [135, 9, "2 h 15 min"],
  ])("%d minutes saved over %d dictations", (minutes, dictations, text) => expect(timeSavedText(minutes, dictations)).toBe(text));

  it("says how much this week holds", () => {
    expect(greeting({ total_words: 10, total_dictations: 2, words_this_week: 0, minutes_saved: 0 })).toBe("Nothing dictated yet this week.");
    expect(greeting({ total_words: 10, total_dictations: 2, words_this_week: 1, minutes_saved: 0 })).toBe("1 word dictated this week.");
    expect(greeting({ total_words: 4000, total_dictations: 2, words_this_week: 2500, minutes_saved: 0 })).toBe("2,500 words dictated this week.");
  });
});

// Whether the dictation key is heard here, read from the native side's answer, and what a view is
// told to say in each case.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { IpcGlobal } from "../bridge/invoke";
import { captureKeyHeard, howToDictate, readCaptureKeys, readDictationKey, type CaptureKeys, type DictationKey } from "./dictationKey";

let answer: [boolean, unknown] = [true, {}];

beforeEach(() => {
  const fake: IpcGlobal = {
    label: "main",
    post(message: string) {
      const m = JSON.parse(message) as { id: number; cmd: string };
      const a: [boolean, unknown] = m.cmd === "get_desktop_input" ? answer : [false, `unknown command ${m.cmd}`];
      queueMicrotask(() => fake.reply!(m.id, a[0], a[1]));
    },
  };
  (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__ = fake;
});
afterEach(() => {
  delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
});

const ANY = "give 'pravik --toggle-transcription' a shortcut in your desktop's keyboard settings";
const GNOME = "open Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts, choose Add Shortcut, and give the command 'pravik --toggle-transcription' the keys you want";

describe("reading whether the key is heard", () => {
  it.each<[string, [boolean, unknown], DictationKey]>([
    ["heard", [true, { dictation_key: "listening", shortcut_advice: GNOME }], { reach: "listening", advice: GNOME }],
    ["refused", [true, { dictation_key: "refused", shortcut_advice: GNOME }], { reach: "refused", advice: GNOME }],
    ["nothing listens here", [true, { dictation_key: "unavailable", shortcut_advice: GNOME }], { reach: "unavailable", advice: GNOME }],
    // An answer without the field, or one the page does not know, changes nothing the views say.
    ["no answer for the key", [true, { path: "x11" }], { reach: "listening", advice: ANY }],
    ["an unknown word", [true, { dictation_key: "maybe", shortcut_advice: "" }], { reach: "listening", advice: ANY }],
    ["the command failing", [false, "not available"], { reach: "listening", advice: ANY }],
  ])("%s", async (_, a, want) => {
    answer = a;
    expect(await readDictationKey()).toEqual(want);
  });
});

describe("what a view says", () => {
  const heard: DictationKey = { reach: "listening", advice: ANY };
  const refused: DictationKey = { reach: "refused", advice: ANY };
  const none: DictationKey = { reach: "unavailable", advice: GNOME };
  it.each<[string, string, DictationKey | null, string]>([
    ["keys heard", "ctrl+space", heard, "keys"],
    ["not read yet", "ctrl+space", null, "keys"],
    ["no keys set", "", heard, "choose"],
    ["only separators", " + ", heard, "choose"],
    ["keys refused", "ctrl+space", refused, "refused"],
    ["nothing set and refused", "", refused, "choose"],
    ["nothing listens, keys set", "ctrl+space", none, "desktop"],
    ["nothing listens, no keys", "", none, "desktop"],
  ])("%s", (_, binding, key, kind) => {
    expect(howToDictate(binding, key).kind).toBe(kind);
  });

  it("gives the desktop's own way in a whole sentence", () => {
    const how = howToDictate("ctrl+space", none);
    expect(how).toEqual({
      kind: "desktop",
      sentence: `Pravik can’t listen for keys on this desktop. To dictate, ${GNOME}: it starts and stops a dictation.`,
    });
  });
});

describe("reading which capture keys are heard", () => {
  it.each<[string, [boolean, unknown], CaptureKeys, [string, boolean][]]>([
    ["all heard", [true, { capture_keys: "listening", capture_keys_refused: "" }], { reach: "listening", refused: [] }, [["quick_screenshot", true]]],
    [
      "one refused",
      [true, { capture_keys: "listening", capture_keys_refused: "quick_screenshot clipboard_slots" }],
      { reach: "listening", refused: ["quick_screenshot", "clipboard_slots"] },
      [["quick_screenshot", false], ["clipboard_slots", false], ["video_record", true]],
    ],
    ["nothing listens here", [true, { capture_keys: "unavailable" }], { reach: "unavailable", refused: [] }, [["video_record", false]]],
    // An older native side without the fields, or a failed command, changes nothing the views say.
    ["no answer for the keys", [true, { path: "x11" }], { reach: "listening", refused: [] }, [["video_record", true]]],
    ["the command failing", [false, "not available"], { reach: "listening", refused: [] }, [["video_record", true]]],
  ])("%s", async (_, a, want, heard) => {
    answer = a;
    const keys = await readCaptureKeys();
    expect(keys).toEqual(want);
    for (const [id, yes] of heard) expect(captureKeyHeard(id, keys)).toBe(yes);
  });
});

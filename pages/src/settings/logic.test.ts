// The Settings view's rules against a fake native side: a change that fails goes back with the
// notice, number fields, recording a shortcut from key events, shortcut problems, the groups'
// targets, devices, the level meter and the custom provider's address.
import { describe, expect, it } from "vitest";
import { fakeNative } from "../bridge/fakeNative";
import { commands } from "../bridge/commands";
import {
  CORRECTION_THRESHOLD,
  ComboRecorder,
  PASTE_DELAY,
  RETENTION_PERIODS,
  SAVE_FAILED,
  UNLOAD_TIMEOUTS,
  TRANSCRIBE_ACCELERATORS,
  acceleratorChoices,
  checkBaseUrl,
  choicesWith,
  customSoundsText,
  keyboardReportText,
  comboFromDomKey,
  deviceChoiceList,
  deviceRows,
  displayKeys,
  failureNotice,
  LOG_VIEW_LINES,
  keyIsSet,
  logLine,
  meterLevel,
  normalCombination,
  readNumber,
  saveWithWayBack,
  shortcutProblem,
  translateBlocked,
  volumePercent,
  withLine,
  withoutSides,
} from "./logic";

const native = fakeNative("main");

describe("saving a change", () => {
  it.each([
    ["an accepted change keeps the new value", [true, null], [false, true], true],
    ["a refused change goes back", [false, "disk full"], [false, true, false], false],
  ] as const)("%s", async (_name, reply, shownWant, okWant) => {
    native.answer = () => [reply[0], reply[1]];
    const shown: boolean[] = [];
    const out = await saveWithWayBack(false, true, (v) => shown.push(v), () => commands.changeStartHiddenSetting(true));
    expect(out.ok).toBe(okWant);
    expect([false, ...shown]).toEqual(shownWant);
    expect(native.posted[0]).toMatchObject({ cmd: "change_start_hidden_setting", args: { enabled: true } });
  });

  it("counts a rejected plain command as a failure too", async () => {
    native.answer = () => [false, "Unknown timeout"];
    const out = await saveWithWayBack("min5", "never", () => {}, () => commands.setModelUnloadTimeout("never"));
    expect(out).toEqual({ ok: false, error: "Unknown timeout" });
  });

  it("words the notice with the fixed sentence and the native reason", () => {
    expect(failureNotice("")).toBe(SAVE_FAILED);
    expect(failureNotice("Cannot change the VAD backend while recording")).toBe(
      `${SAVE_FAILED} Cannot change the VAD backend while recording.`,
    );
    expect(failureNotice("pravik-shortcut:needsModifier")).toContain("Ctrl, Alt, Shift or Super");
  });

  it("offers only the stored words of the retention period", () => {
    expect(RETENTION_PERIODS.map((c) => c.value).sort()).toEqual(["days3", "months3", "never", "preserve_limit", "weeks2"]);
  });

  it("offers only the stored words of the unload timeout", () => {
    expect(UNLOAD_TIMEOUTS.map((c) => c.value)).toEqual(["never", "immediately", "sec15", "min2", "min5", "min10", "min15", "hour1"]);
  });

  it("keeps a stored word the list lacks, under its own name", () => {
    expect(choicesWith([{ value: "a", label: "A" }], "zz").map((c) => c.value)).toEqual(["a", "zz"]);
    expect(choicesWith([{ value: "a", label: "A" }], "a")).toHaveLength(1);
  });
});

describe("number fields", () => {
  it.each([
    ["60", PASTE_DELAY, 60],
    [" 0 ", PASTE_DELAY, 0],
    ["5000", PASTE_DELAY, 5000],
    ["0.25", CORRECTION_THRESHOLD, 0.25],
    ["0,5", CORRECTION_THRESHOLD, 0.5],
  ])("reads %s", (text, rule, want) => {
    expect(readNumber(text, rule)).toEqual({ ok: true, value: want });
  });

  it.each([
    ["", PASTE_DELAY],
    ["-5", PASTE_DELAY],
    ["2.5", PASTE_DELAY],
    ["5001", PASTE_DELAY],
    ["1e3", PASTE_DELAY],
    ["abc", PASTE_DELAY],
    ["1.5", CORRECTION_THRESHOLD],
  ])("refuses %s with the range in the message", (text, rule) => {
    const r = readNumber(text, rule);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.message).toContain(`${rule.min} to ${rule.max}`);
  });

  it("shows the volume in percent within 0 to 100", () => {
    expect([volumePercent(0.5), volumePercent(5), volumePercent(-1), volumePercent("x")]).toEqual([50, 100, 0, 100]);
  });
});

describe("recording a shortcut", () => {
  const ev = (hotkey: string, down: boolean) => ({ modifiers: [], key: null, is_key_down: down, hotkey_string: hotkey });

  it("takes the largest combination held and finishes when every key is up", () => {
    const r = new ComboRecorder();
    const seq = [
      ev("ctrl_left", true),
      ev("ctrl_left+alt_left", true),
      ev("ctrl_left+alt_left+space", true),
      ev("ctrl_left+alt_left", false),
      ev("ctrl_left", false),
    ];
    for (const e of seq) expect(r.feed(e)).toBeNull();
    expect(r.partial).toBe("ctrl_left+alt_left+space");
    expect(r.feed(ev("", false))).toBe("ctrl+alt+space");
    expect(r.partial).toBe("");
  });

  it.each([
    ["a key alone", [["k", true], ["k", false]], "k"],
    ["a key let go before its modifier", [["ctrl_left", true], ["ctrl_left+k", true], ["ctrl_left+k", false], ["", false]], "ctrl+k"],
    ["a modifier let go before the key", [["shift_left", true], ["shift_left+f5", true], ["", false]], "shift+f5"],
  ] as const)("finishes %s at the right moment", (_name, seq, want) => {
    const r = new ComboRecorder();
    const answers = seq.map(([h, d]) => r.feed(ev(h, d)));
    expect(answers.slice(0, -1).every((a) => a === null)).toBe(true);
    expect(answers.at(-1)).toBe(want);
  });

  it("keeps the side of a binding made of one modifier", () => {
    const r = new ComboRecorder();
    r.feed(ev("alt_right", true));
    expect(r.feed(ev("", false))).toBe("alt_right");
  });

  it("ignores payloads that are not key events", () => {
    const r = new ComboRecorder();
    expect(r.feed(null)).toBeNull();
    expect(r.feed({ hotkey_string: 5, is_key_down: "yes" } as never)).toBeNull();
    expect(r.feed(ev("", false))).toBeNull();
  });

  it.each([
    [{ code: "Space", ctrlKey: true, altKey: true, shiftKey: false, metaKey: false }, "ctrl+alt+space"],
    [{ code: "KeyV", ctrlKey: false, altKey: false, shiftKey: true, metaKey: true }, "shift+super+v"],
    [{ code: "F5", ctrlKey: false, altKey: false, shiftKey: false, metaKey: false }, "f5"],
    [{ code: "Digit3", ctrlKey: true, altKey: false, shiftKey: false, metaKey: false }, "ctrl+3"],
    [{ code: "ShiftLeft", ctrlKey: false, altKey: false, shiftKey: true, metaKey: false }, null],
  ])("reads a key pressed in the page: %o", (e, want) => {
    expect(comboFromDomKey(e)).toBe(want);
  });

  it("shows keys in words", () => {
    expect(displayKeys("option+space")).toEqual(["Alt", "Space"]);
    expect(displayKeys("ctrl_right")).toEqual(["Right Ctrl"]);
    expect(displayKeys("command+shift+5")).toEqual(["Super", "Shift", "5"]);
    expect(displayKeys("")).toEqual([]);
    expect(normalCombination("shift_left+shift_right+a")).toBe("shift+a");
    expect(withoutSides("ctrl_left+super_right")).toBe("ctrl+super");
  });

  it.each([
    ["pravik-shortcut:taken:quick_screenshot", "Screenshot of an area"],
    ["Error: pravik-shortcut:unusable:the desktop refused: busy", "the desktop refused: busy"],
    ["pravik-shortcut:needsNumber", "1 to 9"],
    ["pravik-shortcut:somethingNew", "can’t be used"],
    ["Binding cannot be empty", "Binding cannot be empty"],
  ])("words %s", (error, part) => {
    expect(shortcutProblem(error)).toContain(part);
  });
});

describe("debug log view", () => {
  it("reads log payloads and keeps the newest lines", () => {
    expect(logLine({ level: 1, message: "[app] broke" })).toEqual({ level: "error", message: "[app] broke" });
    expect(logLine({ level: 9, message: "x" })?.level).toBe("info");
    expect(logLine({ level: 2 })).toBeNull();
    expect(logLine("text")).toBeNull();
    let lines: { level: string; message: string }[] = [];
    for (let i = 0; i < 5; ++i) lines = withLine(lines, { level: "info", message: String(i) }, 3);
    expect(lines.map((l) => l.message)).toEqual(["2", "3", "4"]);
    expect(LOG_VIEW_LINES).toBe(1000);
  });
});

describe("devices, level and provider", () => {
  it("keeps only device rows with a name", () => {
    expect(deviceRows([{ index: "default", name: "Default", is_default: true }, { name: 3 }, null, { name: "USB" }])).toEqual([
      { index: "default", name: "Default", is_default: true },
      { index: "USB", name: "USB", is_default: false },
    ]);
    expect(deviceRows("nope")).toEqual([]);
  });

  it.each([
    // What the sound server's ALSA plugin lists: the default under three names, shown once.
    [["pulse", "default"], "default", ["default"]],
    [["pulse", "default", "sysdefault", "USB Mic", "USB Mic"], "default", ["default", "USB Mic"]],
    // A stored choice of an alias stays choosable, so the list never hides what is in force.
    [["pulse", "default"], "pulse", ["default", "pulse"]],
  ])("lists %j without duplicates (chosen %s)", (names, chosen, values) => {
    const rows = deviceRows([
      { index: "default", name: "Default", is_default: true },
      ...names.map((n, i) => ({ index: String(i), name: n, is_default: false })),
    ]);
    expect(deviceChoiceList(rows, chosen).map((c) => c.value)).toEqual(values);
  });

  it("chooses the system default by its word, and a device called Default by its name", () => {
    const rows = deviceRows([
      { index: "default", name: "Default", is_default: true },
      { index: "3", name: "Default", is_default: false },
      { index: "4", name: "USB", is_default: false },
    ]);
    expect(deviceChoiceList(rows, "default").map((c) => [c.value, c.label])).toEqual([
      ["default", "System default"],
      ["Default", "Default"],
      ["USB", "USB"],
    ]);
    expect(deviceChoiceList(rows, "Gone").at(-1)).toEqual({ value: "Gone", label: "Gone (not connected)" });
  });

  it("shows the loudest band of a level payload, and nothing for a bad one", () => {
    expect(meterLevel([0.1, 0.7, 0.3])).toBeCloseTo(0.7);
    expect(meterLevel([2])).toBe(1);
    expect(meterLevel({})).toBeNull();
    expect(meterLevel([])).toBeNull();
  });

  it("says whether a key is saved from its masked form only", () => {
    expect(keyIsSet("••••abcd")).toBe(true);
    expect(keyIsSet("")).toBe(false);
    expect(keyIsSet(undefined)).toBe(false);
  });

  it.each([
    ["http://127.0.0.1:11434/v1", true],
    ["http://localhost:8080/v1", true],
    ["http://[::1]:9000", true],
    ["https://llm.example.org/v1", true],
    ["http://llm.example.org/v1", false],
    ["ftp://127.0.0.1/", false],
    ["not a url", false],
  ])("checks the custom address %s", (url, ok) => {
    expect(checkBaseUrl(url) === null).toBe(ok);
  });
});

describe("options the machine or the model cannot honour", () => {
  it.each([
    [0, ["auto", "cpu", "gpu"], "auto", [["auto", false], ["cpu", false], ["gpu", true]]],
    [1, ["auto", "cpu", "gpu"], "auto", [["auto", false], ["cpu", false], ["gpu", false]]],
    [0, ["auto", "cpu"], "auto", [["auto", false], ["cpu", false]]],
  ])("%i graphics cards, offered %j", (cards, offered, value, want) => {
    const got = acceleratorChoices(TRANSCRIBE_ACCELERATORS, offered, cards, value);
    expect(got.map((c) => [c.value, c.disabled === true])).toEqual(want);
    if (cards === 0 && offered.includes("gpu")) expect(got.at(-1)?.label).toMatch(/none found/);
  });

  it.each([
    [false, { name: "Demo", supports_translation: false }, /Demo writes what it hears and cannot translate/],
    [true, { name: "Demo", supports_translation: false }, null], // on already: it can be switched off
    [false, { name: "Big", supports_translation: true }, null],
    [false, null, null], // not known yet: nothing is blocked
  ])("translate on %j with %j", (on, model, why) => {
    const got = translateBlocked(on, model);
    if (why === null) expect(got).toBeNull();
    else expect(got).toMatch(why);
  });
});

describe("checks the user starts", () => {
  it.each([
    [{ start: true, stop: true }, /custom_start\.wav and custom_stop\.wav .* play/],
    [{ start: true, stop: false }, /has no custom_stop\.wav: put it there/],
    [{ start: false, stop: false }, /has no custom_start\.wav and custom_stop\.wav: put them there/],
    [null, /has no custom_start\.wav and custom_stop\.wav/],
  ])("custom sounds %j", (found, want) => {
    expect(customSoundsText(found)).toMatch(want);
  });

  const report = { key_down: 0, key_up: 0, flags_changed: 0, mouse: 0, duration_ms: 10000 };
  it.each([
    [report, /In 10 seconds Pravik saw no key and no mouse event, so it cannot read the keyboard here/],
    [{ ...report, mouse: 40 }, /but no key press: type something/],
    [{ ...report, key_down: 1, key_up: 1, flags_changed: 2, mouse: 3 }, /saw 1 key press, 1 release, 2 modifier changes and 3 mouse events: it reads this keyboard/],
  ])("keyboard report %j", (r, want) => {
    expect(keyboardReportText(r)).toMatch(want);
  });
});

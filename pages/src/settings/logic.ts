// The Settings view's logic without drawing: saving a change with its way back, the words and
// labels of the choices, number fields, recording a shortcut from key events, and the wording of
// shortcut problems.
import type { AudioDevice, CustomSounds, KeyEventPayload } from "../bridge/commands";
import type { CommandResult } from "../bridge/invoke";
import { errorText } from "../app/text";

export const SAVE_FAILED = "Couldn’t save that change, so it has been put back.";

// ---------------------------------------------------------------------------------------------
// Saving

export type SaveOutcome = { ok: true } | { ok: false; error: string };

// Runs one change command: its answer is a result record (fallible commands) or a value (the
// others, which reject when they fail).
export async function runChange(call: () => Promise<unknown>): Promise<SaveOutcome> {
  try {
    const r = await call();
    if (r && typeof r === "object" && (r as CommandResult<unknown>).status === "error")
      return { ok: false, error: errorText((r as { error: unknown }).error) };
    return { ok: true };
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
}

// Shows the new value at once and puts the previous one back when saving fails.
export async function saveWithWayBack<T>(
  previous: T,
  next: T,
  show: (v: T) => void,
  call: () => Promise<unknown>,
): Promise<SaveOutcome> {
  show(next);
  const outcome = await runChange(call);
  if (!outcome.ok) show(previous);
  return outcome;
}

// The notice for a failed change: the fixed sentence, and what the native side said.
export function failureNotice(error: string): string {
  const detail = error.trim();
  if (!detail) return SAVE_FAILED;
  if (detail.includes("pravik-shortcut:")) return `${SAVE_FAILED} ${shortcutProblem(detail)}`;
  return `${SAVE_FAILED} ${detail.endsWith(".") ? detail : detail + "."}`;
}

// ---------------------------------------------------------------------------------------------
// Choices: stored words and their labels

export interface Choice {
  value: string;
  label: string;
  // A choice this machine or model cannot honour: shown, not choosable, with its reason.
  disabled?: boolean;
}

export const THEME_CHOICES: Choice[] = [
  { value: "system", label: "Follow the system" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

export const SOUND_THEMES: Choice[] = [
  { value: "marimba", label: "Marimba" },
  { value: "pop", label: "Pop" },
  { value: "custom", label: "My own sounds" },
];

export const ACTIVATIONS: Choice[] = [
  { value: "hold_or_toggle", label: "Hold to talk, tap to lock" },
  { value: "push_to_talk", label: "Hold to talk" },
  { value: "toggle", label: "Press to start, press to stop" },
];

export const KEYBOARD_BACKENDS: Choice[] = [
  { value: "vakro_keys", label: "Pravik’s own key listener" },
  { value: "shell_shortcuts", label: "Desktop global shortcuts" },
];

// The stored words of the unload timeout: the only words the native reader accepts.
export const UNLOAD_TIMEOUTS: Choice[] = [
  { value: "never", label: "Never" },
  { value: "immediately", label: "Right after each dictation" },
  { value: "sec15", label: "After 15 seconds" },
  { value: "min2", label: "After 2 minutes" },
  { value: "min5", label: "After 5 minutes" },
  { value: "min10", label: "After 10 minutes" },
  { value: "min15", label: "After 15 minutes" },
  { value: "hour1", label: "After 1 hour" },
];

export const PASTE_METHODS: Choice[] = [
  { value: "ctrl_v", label: "Paste, with each app’s own key" },
  { value: "ctrl_shift_v", label: "Always paste with Ctrl+Shift+V" },
  { value: "shift_insert", label: "Always paste with Shift+Insert" },
  { value: "direct", label: "Type the text" },
  { value: "external_script", label: "Run my own program" },
  { value: "none", label: "Don’t paste (keep it on the clipboard)" },
];

export const CLIPBOARD_HANDLING: Choice[] = [
  { value: "dont_modify", label: "Put back what was there" },
  { value: "copy_to_clipboard", label: "Leave the text on the clipboard" },
];

export const SUBMIT_KEYS: Choice[] = [
  { value: "enter", label: "Enter" },
  { value: "ctrl_enter", label: "Ctrl+Enter" },
  { value: "cmd_enter", label: "Super+Enter" },
];

export const OVERLAY_STYLES: Choice[] = [
  { value: "live", label: "With the words as you speak" },
  { value: "minimal", label: "Small" },
  { value: "none", label: "Don’t show it" },
];

export const OVERLAY_POSITIONS: Choice[] = [
  { value: "bottom", label: "Bottom of the screen" },
  { value: "top", label: "Top of the screen" },
];

// The stored words of the retention period: the only words the history accepts.
export const RETENTION_PERIODS: Choice[] = [
  { value: "preserve_limit", label: "The newest few" },
  { value: "days3", label: "For 3 days" },
  { value: "weeks2", label: "For 2 weeks" },
  { value: "months3", label: "For 3 months" },
  { value: "never", label: "For ever" },
];

export const LOG_LEVELS: Choice[] = [
  { value: "error", label: "Errors only" },
  { value: "warn", label: "Warnings" },
  { value: "info", label: "Information" },
  { value: "debug", label: "Debugging" },
  { value: "trace", label: "Everything" },
];

export const VAD_BACKENDS: Choice[] = [
  { value: "silero", label: "Silero (recommended)" },
  { value: "builtin", label: "Built-in (experimental)" },
];

export const TRANSCRIBE_ACCELERATORS: Choice[] = [
  { value: "auto", label: "Choose automatically" },
  { value: "cpu", label: "Processor only" },
  { value: "gpu", label: "Graphics card" },
];

export const ZOD_ACCELERATORS: Choice[] = [
  { value: "auto", label: "Choose automatically" },
  { value: "cpu", label: "Processor only" },
  { value: "cuda", label: "CUDA" },
  { value: "rocm", label: "ROCm" },
  { value: "directml", label: "DirectML" },
];

// The interface languages offered; "" follows the system.
export const APP_LANGUAGES: Choice[] = [{ value: "", label: "Follow the system" }, { value: "en", label: "English" }];

export const SPEECH_LANGUAGES: Choice[] = [
  { value: "auto", label: "Detect automatically" },
  { value: "en", label: "English" },
  { value: "zh", label: "Chinese" },
  { value: "de", label: "German" },
  { value: "es", label: "Spanish" },
  { value: "fr", label: "French" },
  { value: "it", label: "Italian" },
  { value: "pt", label: "Portuguese" },
  { value: "nl", label: "Dutch" },
  { value: "pl", label: "Polish" },
  { value: "cs", label: "Czech" },
  { value: "sv", label: "Swedish" },
  { value: "da", label: "Danish" },
  { value: "ru", label: "Russian" },
  { value: "uk", label: "Ukrainian" },
  { value: "bg", label: "Bulgarian" },
  { value: "tr", label: "Turkish" },
  { value: "ar", label: "Arabic" },
  { value: "he", label: "Hebrew" },
  { value: "hi", label: "Hindi" },
  { value: "ne", label: "Nepali" },
  { value: "ja", label: "Japanese" },
  { value: "ko", label: "Korean" },
  { value: "vi", label: "Vietnamese" },
  { value: "id", label: "Indonesian" },
  { value: "ca", label: "Catalan" },
];

// A stored word that the list lacks still shows, under its own name, so a choice is never blank.
export function choicesWith(choices: Choice[], value: string | null | undefined): Choice[] {
  if (value === null || value === undefined || choices.some((c) => c.value === value)) return choices;
  return [...choices, { value, label: value }];
}

// The speech model's engine choices: the graphics card only where one was found.
export function acceleratorChoices(all: Choice[], offered: string[] | undefined, gpuCount: number, value: string): Choice[] {
  const listed = offered && offered.length ? all.filter((c) => c.value === "auto" || offered.includes(c.value)) : all;
  const marked = listed.map((c) =>
    c.value === "gpu" && gpuCount === 0 ? { ...c, label: `${c.label} (none found on this computer)`, disabled: true } : c,
  );
  return choicesWith(marked, value);
}

// Why "Translate to English" cannot be switched on, or null when it can (or is on already, so that
// it can be switched off).
export function translateBlocked(
  on: boolean,
  model: { name?: string; supports_translation?: boolean } | null | undefined,
): string | null {
  if (on || !model || model.supports_translation !== false) return null;
  return `${model.name ?? "The current speech model"} writes what it hears and cannot translate. Choose a model that translates on the Speech models page.`;
}

// ---------------------------------------------------------------------------------------------
// Numbers

export interface NumberRule {
  min: number;
  max: number;
  integer: boolean;
}

export const PASTE_DELAY: NumberRule = { min: 0, max: 5000, integer: true };
export const HOLD_THRESHOLD: NumberRule = { min: 50, max: 2000, integer: true };
export const EXTRA_BUFFER: NumberRule = { min: 0, max: 5000, integer: true };
export const HISTORY_LIMIT: NumberRule = { min: 1, max: 1000, integer: true };
export const CORRECTION_THRESHOLD: NumberRule = { min: 0, max: 1, integer: false };

export type NumberCheck = { ok: true; value: number } | { ok: false; message: string };

// A number field's text checked against its range; the message says what is allowed.
export function readNumber(text: string, rule: NumberRule): NumberCheck {
  const t = text.trim().replace(",", ".");
  const message = `Enter a ${rule.integer ? "whole number" : "number"} from ${rule.min} to ${rule.max}.`;
  const pattern = rule.integer ? /^\d+$/ : /^\d+(\.\d+)?$|^\.\d+$/;
  if (!pattern.test(t)) return { ok: false, message };
  const v = Number(t);
  if (!Number.isFinite(v) || v < rule.min || v > rule.max) return { ok: false, message };
  return { ok: true, value: v };
}

// The volume slider works in percent; the setting holds 0..1.
export function volumePercent(volume: unknown): number {
  const v = typeof volume === "number" && Number.isFinite(volume) ? volume : 1;
  return Math.round(Math.min(1, Math.max(0, v)) * 100);
}

// ---------------------------------------------------------------------------------------------
// Shortcuts

const MODIFIER_WORDS = new Set(["ctrl", "alt", "shift", "super", "fn", "option", "command", "cmd", "control", "meta"]);

function baseWord(part: string): string {
  return part.replace(/_(left|right)$/, "");
}

function isModifierPart(part: string): boolean {
  return MODIFIER_WORDS.has(baseWord(part));
}

// Keys pressed with a modifier on one side count for either side; a binding of modifiers alone
// (a single Right Alt, say) keeps its sides, since that is the point of such a binding.
export function normalCombination(hotkey: string): string {
  const parts = hotkey.split("+").filter(Boolean);
  if (!parts.some((p) => !isModifierPart(p))) return parts.join("+");
  const seen = new Set<string>();
  const out: string[] = [];
  for (const p of parts) {
    const w = isModifierPart(p) ? baseWord(p) : p;
    if (!seen.has(w)) {
      seen.add(w);
      out.push(w);
    }
  }
  return out.join("+");
}

// The same keys with every side dropped ("ctrl_left+super_right" reads "ctrl+super"), for the
// recent-clip keys, which are modifiers only and take the digits on either side.
export function withoutSides(hotkey: string): string {
  return [...new Set(hotkey.split("+").filter(Boolean).map(baseWord))].join("+");
}


// Follows the native key events of one capture: the largest combination held down wins, and it
// is finished when a key goes up with no modifier still held (a key-up names the key that went up
// together with the modifiers still down).
export class ComboRecorder {
  private best = "";
  private bestSize = 0;

  // Answers the finished combination, or null while keys are still held.
  feed(event: KeyEventPayload | null | undefined): string | null {
    if (!event || typeof event !== "object") return null;
    const hotkey = typeof event.hotkey_string === "string" ? event.hotkey_string : "";
    if (event.is_key_down === true) {
      if (!hotkey) return null;
      const size = hotkey.split("+").length;
      if (size >= this.bestSize) {
        this.best = hotkey;
        this.bestSize = size;
      }
      return null;
    }
    if (event.is_key_down !== false || !this.best) return null;
    if (hotkey.split("+").some((p) => p && isModifierPart(p))) return null;
    const done = normalCombination(this.best);
    this.best = "";
    this.bestSize = 0;
    return done;
  }

  // The combination held so far, for showing while the user presses keys.
  get partial(): string {
    return this.best;
  }
}

const CODE_NAMES: Record<string, string> = {
  Space: "space",
  Enter: "enter",
  NumpadEnter: "enter",
  Escape: "escape",
  Tab: "tab",
  Backspace: "backspace",
  Delete: "delete",
  Insert: "insert",
  Home: "home",
  End: "end",
  PageUp: "pageup",
  PageDown: "pagedown",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Minus: "minus",
  Equal: "equal",
  Comma: "comma",
  Period: "period",
  Slash: "slash",
  Backslash: "backslash",
  Semicolon: "semicolon",
  Quote: "quote",
  BracketLeft: "bracketleft",
  BracketRight: "bracketright",
  Backquote: "grave",
  CapsLock: "capslock",
};

export interface DomKey {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

// The combination of a key pressed in the page itself (used when the desktop's global shortcuts
// serve the bindings); null for a modifier going down or a key with no name here.
export function comboFromDomKey(e: DomKey): string | null {
  let key: string | null = null;
  const c = e.code;
  if (/^Key[A-Z]$/.test(c)) key = c.slice(3).toLowerCase();
  else if (/^Digit\d$/.test(c)) key = c.slice(5);
  else if (/^Numpad\d$/.test(c)) key = c.slice(6);
  else if (/^F\d{1,2}$/.test(c)) key = c.toLowerCase();
  else if (c in CODE_NAMES) key = CODE_NAMES[c];
  if (!key) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("ctrl");
  if (e.altKey) parts.push("alt");
  if (e.shiftKey) parts.push("shift");
  if (e.metaKey) parts.push("super");
  parts.push(key);
  return parts.join("+");
}

const DISPLAY_WORDS: Record<string, string> = {
  ctrl: "Ctrl",
  control: "Ctrl",
  alt: "Alt",
  option: "Alt",
  opt: "Alt",
  shift: "Shift",
  super: "Super",
  command: "Super",
  cmd: "Super",
  meta: "Super",
  fn: "Fn",
  space: "Space",
  escape: "Esc",
  enter: "Enter",
  backspace: "Backspace",
  pageup: "Page Up",
  pagedown: "Page Down",
  up: "↑",
  down: "↓",
  left: "←",
  right: "→",
};

// "option+space" reads "Alt + Space"; "ctrl_right" reads "Right Ctrl". Empty is "Off".
export function displayKeys(binding: string | null | undefined): string[] {
  if (!binding || !binding.trim()) return [];
  return binding
    .split("+")
    .filter(Boolean)
    .map((part) => {
      const side = /_(left|right)$/.exec(part);
      const word = side ? part.slice(0, side.index) : part;
      const shown = DISPLAY_WORDS[word] ?? (word.length === 1 ? word.toUpperCase() : word[0].toUpperCase() + word.slice(1));
      return side ? `${side[1] === "left" ? "Left" : "Right"} ${shown}` : shown;
    });
}

const CAPTURE_NAMES: Record<string, string> = {
  quick_screenshot: "Screenshot of an area",
  quick_full_screen: "Screenshot of the whole screen",
  quick_window: "Screenshot of a window",
  quick_annotate: "Mark up an area",
  quick_annotate_screen: "Mark up the whole screen",
  quick_text: "Copy text from the screen",
  video_record: "Record the screen",
  clipboard_panel: "Clipboard history",
  clipboard_slots: "Paste a recent clip (add 1 to 9)",
  marker_pointer: "Marker: pointer",
  marker_draw: "Marker: draw",
};

export function captureShortcutName(id: string): string {
  return CAPTURE_NAMES[id] ?? id;
}

// Words a shortcut error code of the native side ("pravik-shortcut:<code>[:<rest>]").
export function shortcutProblem(error: string): string {
  const at = error.indexOf("pravik-shortcut:");
  if (at < 0) return error;
  const tail = error.slice(at + "pravik-shortcut:".length);
  const colon = tail.indexOf(":");
  const code = colon < 0 ? tail : tail.slice(0, colon);
  const rest = colon < 0 ? "" : tail.slice(colon + 1);
  switch (code) {
    case "needsModifier":
      return "Use at least one of Ctrl, Alt, Shift or Super with that key.";
    case "needsKey":
      return "Add a key to the modifiers.";
    case "needsNumber":
      return "This shortcut is completed by the numbers 1 to 9, so choose modifiers only.";
    case "reserved":
      return "The desktop keeps that combination for itself.";
    case "taken":
      return `Those keys are already used by “${captureShortcutName(rest)}”.`;
    case "unusable":
      return rest ? `Those keys can’t be used: ${rest}.` : "Those keys can’t be used.";
    default:
      return "Those keys can’t be used as a shortcut.";
  }
}

// ---------------------------------------------------------------------------------------------
// Devices

export type DeviceRow = AudioDevice;

// The word the audio commands take for "the system's default device"; a device that is really
// called "Default" keeps its own name.
export const SYSTEM_DEFAULT = "default";

// What a device row stands for when it is chosen: the system default, or the device's name.
export function deviceChoiceValue(d: DeviceRow): string {
  return d.is_default && d.index === SYSTEM_DEFAULT ? SYSTEM_DEFAULT : d.name;
}

// The audio layer's names that only lead to the sound server's own default (PulseAudio or
// PipeWire decide which microphone that is): the one "System default" row stands for them all.
const DEFAULT_ALIASES = new Set(["default", "sysdefault", "pulse", "pipewire", "jack"]);
export function isDefaultAlias(name: string): boolean {
  return DEFAULT_ALIASES.has(name.trim());
}

export function deviceChoiceList(list: DeviceRow[] | null, value: string): Choice[] {
  const seen = new Set<string>();
  const out: Choice[] = [];
  for (const d of list ?? []) {
    const v = deviceChoiceValue(d);
    // An alias of the default is left out unless it is the stored choice; a name listed twice once.
    if (v !== SYSTEM_DEFAULT && isDefaultAlias(d.name) && v !== value) continue;
    if (seen.has(v)) continue;
    seen.add(v);
    out.push({ value: v, label: v === SYSTEM_DEFAULT ? "System default" : d.name });
  }
  if (!out.some((c) => c.value === value))
    out.push({
      value,
      label: value === SYSTEM_DEFAULT ? "System default" : `${value} (not connected)`,
    });
  return out;
}

export function deviceRows(list: unknown): DeviceRow[] {
  if (!Array.isArray(list)) return [];
  const out: DeviceRow[] = [];
  for (const d of list as Record<string, unknown>[]) {
    if (!d || typeof d.name !== "string") continue;
    out.push({ index: typeof d.index === "string" ? d.index : d.name, name: d.name, is_default: d.is_default === true });
  }
  return out;
}

// The level meter shows the loudest band of a "mic-level" payload, 0..1.
export function meterLevel(payload: unknown): number | null {
  if (!Array.isArray(payload) || payload.length === 0) return null;
  let top = 0;
  for (const v of payload) if (typeof v === "number" && Number.isFinite(v)) top = Math.max(top, v);
  return Math.min(1, Math.max(0, top));
}

// ---------------------------------------------------------------------------------------------
// Language-model tidy

// A stored key reaches the page masked (or empty); the field shows that it is set, never the key.
export function keyIsSet(masked: unknown): boolean {
  return typeof masked === "string" && masked.length > 0;
}

// The custom provider's address: https anywhere, plain http only to this machine.
export function checkBaseUrl(text: string): string | null {
  let u: URL;
  try {
    u = new URL(text.trim());
  } catch {
    return "Enter a full address, such as http://127.0.0.1:11434/v1.";
  }
  if (u.protocol === "https:") return null;
  const host = u.hostname.replace(/^\[|\]$/g, "");
  if (u.protocol === "http:" && (host === "localhost" || host === "::1" || /^127\./.test(host))) return null;
  return "Use an https address, or http only for a server on this computer.";
}

// ---------------------------------------------------------------------------------------------
// The debug log view

export const LOG_VIEW_LINES = 1000;

export interface LogLine {
  level: string;
  message: string;
}

const LEVEL_NAMES: Record<number, string> = { 1: "error", 2: "warn", 3: "info", 4: "debug", 5: "trace" };

// One "log://log" payload as a line ({level: 1..5, message}); null for anything else.
export function logLine(payload: unknown): LogLine | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as { level?: unknown; message?: unknown };
  if (typeof p.message !== "string") return null;
  const level = typeof p.level === "number" ? (LEVEL_NAMES[p.level] ?? "info") : typeof p.level === "string" ? p.level : "info";
  return { level, message: p.message };
}

// Adds a line and keeps the newest LOG_VIEW_LINES.
export function withLine(lines: LogLine[], line: LogLine, keep = LOG_VIEW_LINES): LogLine[] {
  const out = lines.length >= keep ? lines.slice(lines.length - keep + 1) : lines.slice();
  out.push(line);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Checks the user starts

// What "My own sounds" finds in the data folder; null when the check could not be made.
export function customSoundsText(found: CustomSounds | null): string {
  const start = found?.start === true;
  const stop = found?.stop === true;
  if (start && stop) return "Your custom_start.wav and custom_stop.wav from Pravik’s data folder play.";
  const missing = [start ? null : "custom_start.wav", stop ? null : "custom_stop.wav"].filter((x) => x !== null).join(" and ");
  return `Pravik’s data folder has no ${missing}: put ${start || stop ? "it" : "them"} there (Settings, Folders); until then a plain tick plays.`;
}

export interface KeyboardReport {
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
}

function count(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// The keyboard check's answer as a sentence, with what to do when nothing arrived.
export function keyboardReportText(r: KeyboardReport): string {
  const seconds = Math.max(1, Math.round(r.duration_ms / 1000));
  if (r.key_down + r.key_up + r.flags_changed + r.mouse === 0)
    return `In ${seconds} seconds Pravik saw no key and no mouse event, so it cannot read the keyboard here. Try the other way of listening above, or on Wayland add yourself to the input group.`;
  const keys = `${count(r.key_down, "key press", "key presses")}, ${count(r.key_up, "release", "releases")}, ${count(r.flags_changed, "modifier change", "modifier changes")} and ${count(r.mouse, "mouse event", "mouse events")}`;
  if (r.key_down === 0)
    return `In ${seconds} seconds Pravik saw ${keys}, but no key press: type something while the check runs, or try the other way of listening above.`;
  return `In ${seconds} seconds Pravik saw ${keys}: it reads this keyboard.`;
}

// The dictation pill's decisions, free of the page: what a notice says and which command its
// button sends, how the level meter reads the microphone's levels, where the pill stands, and when
// the window must take the mouse (only over the visible card; elsewhere clicks reach what lies below).

export type PillState = "recording" | "streaming" | "transcribing" | "processing" | string;
export type Side = "bottom" | "top" | "right";

export type NoticeButton =
  | "open_microphone_settings_from_pill"
  | "download_missing_model_from_pill"
  | "open_home_from_pill"
  | "open_speech_models";

const NO_BUTTON = new Set([
  "nothingHeard",
  "noMicrophone",
  "micFailed",
  "notTranscribed",
  "tidyLimit",
  "tidyDown",
  "modelComing",
  "nowOnThisMac",
  "notKept",
  "pasteOnClipboard",
  "pasteOnClipboardTerminal",
  "pastedOnClipboardToo",
]);
const HOME_BUTTON = new Set([
  "pasteFailed",
  "notTranscribedSavedOnHome",
  "savedOnHome",
  "minutesSavedOnHome",
  "minutesTooLong",
  "noWordsSavedOnHome",
  "modelComingSavedOnHome",
]);

export function noticeButton(code: string): NoticeButton | null {
  if (NO_BUTTON.has(code)) return null;
  if (code === "micNotAllowed") return "open_microphone_settings_from_pill";
  if (code === "modelMissing") return "download_missing_model_from_pill";
  if (HOME_BUTTON.has(code)) return "open_home_from_pill";
  return "open_speech_models";
}

export function noticeButtonText(button: NoticeButton): string {
  switch (button) {
    case "open_microphone_settings_from_pill":
      return "Settings";
    case "download_missing_model_from_pill":
      return "Download";
    case "open_home_from_pill":
      return "Open";
    default:
      return "Models";
  }
}

const NOTICE_TEXT: Record<string, string> = {
  nothingHeard: "Nothing was heard",
  noModel: "Choose a speech model first",
  modelMissing: "The speech model is missing",
  modelFailed: "The speech model could not load",
  deepgramRefused: "The speech service refused the key",
  deepgramNotAllowed: "The key may not use the speech service",
  deepgramNoNova3: "The key cannot use this speech model",
  deepgramNoCredit: "The speech service account has no credit",
  savedOnHome: "Not pasted: the text is kept on Home",
  minutesOut: "Your Pravik minutes are used up",
  minutesLow: "Few Pravik minutes are left",
  minutesSavedOnHome: "Out of minutes: the recording is kept on Home",
  minutesNotEnough: "Not enough minutes for this dictation",
  minutesTooLong: "Too long for the minutes: kept on Home",
  noWordsSavedOnHome: "No words came back: kept on Home",
  tidyNoMinutes: "No minutes left to tidy the text",
  tidyLimit: "The tidy limit is reached",
  tidyDown: "The tidy service is down: text pasted as spoken",
  noMicrophone: "No microphone found",
  micNotAllowed: "Pravik may not use the microphone",
  micFailed: "The microphone could not start",
  pasteFailed: "The text could not be pasted: it is on Home",
  pasteOnClipboard: "The text is on the clipboard: paste it with Ctrl+V",
  pasteOnClipboardTerminal: "The text is on the clipboard: paste it with Ctrl+Shift+V",
  pastedOnClipboardToo: "Pasted, and on the clipboard too",
  notTranscribedSavedOnHome: "Not transcribed: the recording is on Home",
  notTranscribed: "The recording could not be transcribed",
  modelComingSavedOnHome: "The model is still downloading: kept on Home",
  modelComing: "The speech model is still downloading",
  nowOnThisMac: "Dictation now runs on this computer",
  notKept: "Pasted, but the recording and its history entry could not be kept",
};

export function noticeText(code: string): string {
  return NOTICE_TEXT[code] ?? "Something went wrong with this dictation";
}

// A notice code as the native side sends it: a plain word, a JSON text of a word, or a working
// notice {kind, model} (as an object or its JSON text). Null clears.
export function readNotice(payload: unknown): string | null {
  let v: unknown = payload;
  if (typeof v === "string" && (v.startsWith('"') || v.startsWith("{"))) {
    try {
      v = JSON.parse(v);
    } catch {
      return v as string;
    }
  }
  if (typeof v === "string") return v.length > 0 ? v : null;
  if (v && typeof v === "object" && typeof (v as { kind?: unknown }).kind === "string")
    return (v as { kind: string }).kind;
  return null;
}

export const BAR_COUNT = 16;

// The meter's bar heights (0..1) from the levels of one "mic-level" event; missing or bad values
// read as silence, and each bar keeps a small floor so the meter never vanishes.
export function meterBars(levels: unknown): number[] {
  const out: number[] = [];
  const list = Array.isArray(levels) ? levels : [];
  for (let i = 0; i < BAR_COUNT; i++) {
    const raw = Number(list[i]);
    const v = Number.isFinite(raw) ? Math.min(Math.max(raw, 0), 1) : 0;
    out.push(0.12 + 0.88 * Math.sqrt(v));
  }
  return out;
}

export function sideOf(onRight: boolean, overlayPosition: unknown): Side {
  if (onRight) return "right";
  return overlayPosition === "top" ? "top" : "bottom";
}

export function isListening(state: PillState): boolean {
  return state === "recording" || state === "streaming";
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Whether a point lies within `margin` points of the box.
export function near(box: Box, x: number, y: number, margin: number): boolean {
  return x >= box.x - margin && x <= box.x + box.width + margin && y >= box.y - margin && y <= box.y + box.height + margin;
}

export interface PointerReport {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Whether the window should take the mouse for this pointer report: a report for another window
// size (off by more than 2 points) is ignored (null); outside (negative) lets the mouse through.
export function takesMouse(
  report: PointerReport,
  windowWidth: number,
  windowHeight: number,
  card: Box | null,
): boolean | null {
  if (Math.abs(report.width - windowWidth) > 2 || Math.abs(report.height - windowHeight) > 2) return null;
  if (report.x < 0 || report.y < 0 || !card) return false;
  return near(card, report.x, report.y, 4);
}

// The smallest box around every box given, or null for none.
export function unionBox(boxes: readonly Box[]): Box | null {
  if (boxes.length === 0) return null;
  const x = Math.min(...boxes.map((b) => b.x));
  const y = Math.min(...boxes.map((b) => b.y));
  const right = Math.max(...boxes.map((b) => b.x + b.width));
  const bottom = Math.max(...boxes.map((b) => b.y + b.height));
  return { x, y, width: right - x, height: bottom - y };
}

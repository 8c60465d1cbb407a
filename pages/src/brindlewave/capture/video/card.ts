// What the finished-recording card works out from its record: sizes, folders, the status line and
// the More menu's keys. Kept apart from the view so it can be tested without a page.
import { fill, videoTexts } from "./texts";

export interface Card {
  path: string;
  seconds: number;
  bytes: number;
  saved_in: string | null;
  events: string | null;
  editable: boolean;
  transcript: string | null;
  guide: string | null;
  kept_days: number | null;
}

export type TranscriptState = null | "working" | "done";
export type GuideState = null | "working" | "done" | "failed";

export function asCard(value: unknown): Card | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.path !== "string") return null;
  const text = (x: unknown) => (typeof x === "string" ? x : null);
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  return {
    path: v.path,
    seconds: num(v.seconds),
    bytes: num(v.bytes),
    saved_in: text(v.saved_in),
    events: text(v.events),
    editable: v.editable === true,
    transcript: text(v.transcript),
    guide: text(v.guide),
    kept_days: typeof v.kept_days === "number" ? v.kept_days : null,
  };
}

// Kilobytes (whole, at least 1) below a million bytes, megabytes with one decimal below a billion,
// else gigabytes with two; a kilobyte is 1000 bytes.
export function formatSize(bytes: number): string {
  const b = Math.max(0, Number.isFinite(bytes) ? bytes : 0);
  if (b < 1_000_000) return `${Math.max(1, Math.round(b / 1000))} KB`;
  if (b < 1_000_000_000) return `${(b / 1_000_000).toFixed(1)} MB`;
  return `${(b / 1_000_000_000).toFixed(2)} GB`;
}

// The home folder as "~" (from "/home/<name>" or "/Users/<name>", or the given home).
export function tildePath(path: string, home?: string): string {
  const h = home ?? (/^\/(home|Users)\/[^/]+/.exec(path)?.[0] ?? null);
  if (h && (path === h || path.startsWith(h + "/"))) return "~" + path.slice(h.length);
  return path;
}

// The saved status's folder: its last two names joined by " › ", "~" left out; "Home" for the home itself.
export function shortFolder(path: string, home?: string): string {
  const parts = tildePath(path.replace(/\/+$/, ""), home)
    .split("/")
    .filter((p) => p && p !== "~");
  if (parts.length === 0) return "Home";
  return parts.slice(-2).join(" › ");
}

// Where a press on the preview's bar at `x` seeks to: its share of the bar's width of the length,
// held inside the recording.
export function seekTime(x: number, left: number, width: number, seconds: number): number {
  if (!(width > 0) || !(seconds > 0)) return 0;
  return Math.min(1, Math.max(0, (x - left) / width)) * seconds;
}

export function isPicture(path: string): boolean {
  return /\.gif$/i.test(path);
}

export function previewStart(seconds: number): number {
  return Math.min(0.1, Math.max(0, seconds) / 2);
}

export interface StatusLine {
  title: string;
  detail: string | null;
  alert: boolean;
}

function keepText(days: number | null): string | null {
  const t = videoTexts.card;
  if (days === null) return null;
  return days === 1 ? t.keptTomorrow : fill(t.keptDays, { n: days });
}

export function statusLine(
  card: Card,
  failed: boolean,
  transcript: TranscriptState,
  guide: GuideState,
  home?: string,
): StatusLine | null {
  const t = videoTexts.card;
  if (failed) return { title: t.failed, detail: null, alert: true };
  if (card.saved_in) return { title: t.saved, detail: fill(t.savedIn, { folder: shortFolder(card.saved_in, home) }), alert: false };
  if (transcript === "working") return { title: t.transcribing, detail: t.noNeedToWait, alert: false };
  if (guide === "working") return { title: t.guideWorking, detail: t.noNeedToWait, alert: false };
  if (guide === "failed") return { title: t.guideFailed, detail: t.guideFailedDetail, alert: false };
  if (guide === "done") return { title: t.guideReady, detail: keepText(card.kept_days), alert: false };
  if (transcript === "done") return { title: t.transcriptReady, detail: keepText(card.kept_days), alert: false };
  return null;
}

// The state a "video-transcript" or "video-guide" event leaves, or undefined when it is for another recording.
export function transcriptAfter(card: Card | null, payload: unknown): TranscriptState | undefined {
  const p = payload as { path?: unknown; state?: unknown } | null;
  if (!card || !p || p.path !== card.path) return undefined;
  return p.state === "working" || p.state === "done" ? p.state : null;
}

export function guideAfter(card: Card | null, payload: unknown): GuideState | undefined {
  const p = payload as { path?: unknown; state?: unknown } | null;
  if (!card || !p || p.path !== card.path) return undefined;
  return p.state === "working" || p.state === "done" || p.state === "failed" ? p.state : null;
}

// The More menu's keyboard light moves between "Save as…" (0) and "Close" (1) only, wrapping.
export function moveLight(lit: number | null, down: boolean): number {
  if (lit === null || lit > 1) return down ? 0 : 1;
  return (lit + 1) % 2;
}

// The "deleted" note counts 5 down to 1 and stays there.
export function goneIn(elapsedSeconds: number): number {
  return Math.max(1, 5 - Math.floor(Math.max(0, elapsedSeconds)));
}

export type CardKey = "close" | "copy" | "save" | "saveAs" | "edit" | null;

export function cardKey(
  e: { key: string; metaKey: boolean; ctrlKey: boolean; shiftKey: boolean },
  card: Card,
): CardKey {
  if (e.key === "Escape") return "close";
  // Ctrl is the shortcut key on this desktop, as the card's texts say; Super with it is the desktop's.
  if (!e.ctrlKey || e.metaKey) return null;
  const k = e.key.toLowerCase();
  if (k === "c") return "copy";
  if (k === "s") return e.shiftKey || card.saved_in ? "saveAs" : "save";
  if (k === "e") return card.editable ? "edit" : null;
  return null;
}

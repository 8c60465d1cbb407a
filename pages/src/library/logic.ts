// The rules of the Recordings and Screenshots views, apart from the drawing so they can be tested
// alone: transcript lines with their times, search, day groups and titles, export names, sizes,
// what was said around a screenshot, and the file address a view shows a file through.
import type { ExportItem, RecordingItem, RecordingsList, Screenshot } from "../bridge/commands";

// The page scheme serves the library's files under this prefix (an absolute path, encoded).
export function fileUrl(path: string): string {
  return "/library-files/" + encodeURIComponent(path);
}

export function fileName(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

export function folderName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const i = trimmed.lastIndexOf("/");
  return i < 0 ? trimmed : trimmed.slice(i + 1) || "/";
}

// --- Transcripts ---

export interface TranscriptLine {
  at: number | null; // seconds
  text: string;
}

const STAMP = /^\[(\d+):(\d{2})(?:\.(\d+))?\]\s*(.*)$/;

export function transcriptLines(transcript: string | null): TranscriptLine[] {
  if (!transcript) return [];
  const out: TranscriptLine[] = [];
  for (const raw of transcript.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "") continue;
    const m = STAMP.exec(line);
    if (m) {
      const fraction = m[3] ? Number("0." + m[3]) : 0;
      out.push({ at: Number(m[1]) * 60 + Number(m[2]) + fraction, text: m[4] });
    } else {
      out.push({ at: null, text: line });
    }
  }
  return out;
}

// The line being played: the last one whose time is at or before the position.
export function currentLine(lines: TranscriptLine[], position: number): number {
  let found = -1;
  lines.forEach((l, i) => {
    if (l.at !== null && l.at <= position + 0.05) found = i;
  });
  return found;
}

export function clock(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return "0:00";
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// --- Days and times ---

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayHeading(ms: number, now: Date = new Date()): string {
  const d = new Date(ms);
  if (sameDay(d, now)) return "Today";
  const y = new Date(now);
  y.setDate(now.getDate() - 1);
  if (sameDay(d, y)) return "Yesterday";
  const opts: Intl.DateTimeFormatOptions = { weekday: "long", month: "long", day: "numeric" };
  if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString(undefined, opts);
}

export function timeOfDay(ms: number): string {
  return new Date(ms).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

export function dayAndTime(ms: number, now: Date = new Date()): string {
  return `${dayHeading(ms, now)} at ${timeOfDay(ms)}`;
}

export function groupByDay<T>(items: T[], when: (t: T) => number, now: Date = new Date()): { day: string; items: T[] }[] {
  const groups: { day: string; items: T[] }[] = [];
  for (const it of items) {
    const day = dayHeading(when(it), now);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.items.push(it);
    else groups.push({ day, items: [it] });
  }
  return groups;
}

// --- Recordings ---

export function exportCountText(n: number): string {
  return n === 1 ? "1 export" : `${n} exports`;
}

export function recordingTitle(r: RecordingItem, now: Date = new Date()): string {
  return r.namedByDate ? dayAndTime(r.recordedAtMs, now) : r.name;
}

export function recordingNotes(r: RecordingItem, now: Date = new Date()): string {
  const parts: string[] = [];
  if (!r.namedByDate) parts.push(dayAndTime(r.recordedAtMs, now));
  if (r.editedCopy) parts.push("Edited copy");
  if (r.exports.length > 0) parts.push(exportCountText(r.exports.length));
  return parts.join(" · ");
}

export function exportName(e: ExportItem): string {
  if (e.isGif) return "GIF";
  const size = Math.min(e.width, e.height);
  return size > 0 ? `MP4, ${size}p` : "MP4";
}

export function sizeText(bytes: number): string {
  if (bytes < 1_000_000) return `${Math.max(1, Math.round(bytes / 1000))} KB`;
  if (bytes < 1_000_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
}

export interface RecordingMatch {
  item: RecordingItem;
  // What the row shows under the title when the transcript matched; null for the usual notes.
  snippet: string | null;
}

// A recording matches by its name, title, time or an export's file name, else by a transcript line,
// else by the transcript's lines joined (shown from a word boundary about 24 characters before).
export function searchRecordings(items: RecordingItem[], query: string, now: Date = new Date()): RecordingMatch[] {
  const q = query.trim().toLowerCase();
  if (q === "") return items.map((item) => ({ item, snippet: null }));
  const out: RecordingMatch[] = [];
  for (const item of items) {
    const names = [item.name, recordingTitle(item, now), dayAndTime(item.recordedAtMs, now), ...item.exports.map((e) => fileName(e.path))];
    if (names.some((n) => n.toLowerCase().includes(q))) {
      out.push({ item, snippet: null });
      continue;
    }
    const lines = transcriptLines(item.transcript);
    const line = lines.find((l) => l.text.toLowerCase().includes(q));
    if (line) {
      out.push({ item, snippet: line.text });
      continue;
    }
    const joined = lines.map((l) => l.text).join(" ");
    const at = joined.toLowerCase().indexOf(q);
    if (at >= 0) {
      let from = Math.max(0, at - 24);
      const space = joined.lastIndexOf(" ", from);
      from = from === 0 ? 0 : space >= 0 ? space + 1 : 0;
      out.push({ item, snippet: (from > 0 ? "…" : "") + joined.slice(from) });
    }
  }
  return out;
}

// Where the selection goes when a shown item leaves: the next one, else the previous one.
export function neighbourAfterRemoval<T>(shown: T[], index: number): T | null {
  if (index + 1 < shown.length) return shown[index + 1];
  if (index - 1 >= 0) return shown[index - 1];
  return null;
}

export function highlightParts(text: string, query: string): { text: string; hit: boolean }[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [{ text, hit: false }];
  const parts: { text: string; hit: boolean }[] = [];
  const lower = text.toLowerCase();
  let at = 0;
  for (;;) {
    const i = lower.indexOf(q, at);
    if (i < 0) break;
    if (i > at) parts.push({ text: text.slice(at, i), hit: false });
    parts.push({ text: text.slice(i, i + q.length), hit: true });
    at = i + q.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at), hit: false });
  return parts;
}

// --- Screenshots ---

const MARKER = /\[Screenshot \d+\]/g;

export function withoutMarkers(text: string): string {
  return text.replace(MARKER, " ").replace(/\s+/g, " ").trim();
}

export function searchableText(s: Screenshot): string {
  return [s.text, s.dictation ? withoutMarkers(s.dictation.text) : "", s.sourceName ?? ""].join("\n").toLowerCase();
}

export function screenshotMatches(s: Screenshot, query: string, filter: "all" | "pinned"): boolean {
  if (filter === "pinned" && !s.pinned) return false;
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  const text = searchableText(s);
  return words.every((w) => text.includes(w));
}

function cutBefore(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let cut = text.slice(text.length - limit);
  const space = cut.indexOf(" ");
  if (space >= 0) cut = cut.slice(space + 1);
  return "…" + cut;
}

function cutAfter(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let cut = text.slice(0, limit);
  const space = cut.lastIndexOf(" ");
  if (space > 0) cut = cut.slice(0, space);
  return cut.replace(/[,;:]$/, "") + "…";
}

// What was said around the screenshot's marker: up to 120 characters before and 140 after, each
// side given what the other leaves over; without the marker the first 260 characters.
export function saidAround(text: string, n: number): string {
  const marker = `[Screenshot ${n}]`;
  const at = text.indexOf(marker);
  if (at < 0) return cutAfter(withoutMarkers(text), 260);
  const before = withoutMarkers(text.slice(0, at));
  const after = withoutMarkers(text.slice(at + marker.length));
  const spareBefore = Math.max(0, 120 - before.length);
  const spareAfter = Math.max(0, 140 - after.length);
  const b = cutBefore(before, 120 + spareAfter);
  const a = cutAfter(after, 140 + spareBefore);
  return [b, a].filter((s) => s !== "").join(" ");
}

// ---------------------------------------------------------------------------------------------
// The Recordings view's state as one reducer: the list as last read, the search, the selected
// recording and the export previewed in its place, the open panel, the player's position and a
// line asked to play, and the notices, the brief flash, the save in progress and the delete
// question.

export interface RecordingsState {
  list: RecordingsList | null;
  status: "loading" | "ready" | "failed";
  search: string;
  selected: string | null;
  previewing: string | null;
  panel: "transcript" | "exports";
  // The selected recording's file went while it was shown (or routed to): say so instead.
  goneNote: boolean;
  notice: string | null;
  flash: string | null;
  saving: boolean;
  confirm: { kind: "recording" | "export"; path: string } | null;
  position: number;
  seekTo: number | null;
}

export function recordingsStart(selected: string | null): RecordingsState {
  return {
    list: null,
    status: "loading",
    search: "",
    selected,
    previewing: null,
    panel: "transcript",
    goneNote: false,
    notice: null,
    flash: null,
    saving: false,
    confirm: null,
    position: 0,
    seekTo: null,
  };
}

export type RecordingsAction =
  // A read of the list; `list` only when it differs from the one shown.
  | { type: "listed"; list?: RecordingsList }
  | { type: "list-failed" }
  | { type: "route"; path: string }
  | { type: "search"; text: string }
  | { type: "select"; path: string | null }
  | { type: "gone" }
  // A new selection starts with its original shown, no notice and the player at the start.
  | { type: "selection-shown" }
  | { type: "preview"; path: string | null }
  | { type: "panel"; panel: "transcript" | "exports" }
  | { type: "notice"; text: string | null }
  | { type: "flash"; text: string | null }
  // A flash's time is up: it goes unless a newer one replaced it.
  | { type: "flash-over"; text: string }
  | { type: "saving"; on: boolean }
  | { type: "saved"; item: RecordingItem; was: string }
  | { type: "confirm"; confirm: RecordingsState["confirm"] }
  | { type: "position"; seconds: number }
  | { type: "seek"; to: number | null }
  // A transcript line was clicked: the player goes to its time, again when it is the last one asked.
  | { type: "play-line"; at: number };

export function recordingsReducer(s: RecordingsState, a: RecordingsAction): RecordingsState {
  switch (a.type) {
    case "listed":
      return { ...s, list: a.list ?? s.list, status: "ready" };
    case "list-failed":
      // A list once shown stays; only a first read that fails fails the view.
      return { ...s, status: s.status === "ready" ? s.status : "failed" };
    case "route":
      return { ...s, selected: a.path, search: "" };
    case "search":
      return { ...s, search: a.text };
    case "select":
      return { ...s, selected: a.path };
    case "gone":
      return { ...s, goneNote: true };
    case "selection-shown":
      return { ...s, previewing: null, notice: null, position: 0 };
    case "preview":
      return { ...s, previewing: a.path };
    case "panel":
      return { ...s, panel: a.panel };
    case "notice":
      return { ...s, notice: a.text };
    case "flash":
      return { ...s, flash: a.text };
    case "flash-over":
      return s.flash === a.text ? { ...s, flash: null } : s;
    case "saving":
      return { ...s, saving: a.on };
    case "saved": {
      // The saved recording keeps the exports shown with it until the list is read again.
      const list = s.list ? { ...s.list, items: s.list.items.map((i) => (i.path === a.was ? a.item : i)) } : s.list;
      return { ...s, list, selected: a.item.path };
    }
    case "confirm":
      return { ...s, confirm: a.confirm };
    case "position":
      return { ...s, position: a.seconds };
    case "seek":
      return { ...s, seekTo: a.to };
    case "play-line":
      return { ...s, seekTo: a.at === s.seekTo ? a.at + 0.0001 : a.at };
  }
}

// ---------------------------------------------------------------------------------------------
// The recordings whose guide or transcript is being written, and those whose transcript found no
// speech, as the "video-guide" and "video-transcript" events tell them. The view keeps them for the
// life of the page, since a job outlives a visit to another page.

export interface JobMarks {
  working: ReadonlySet<string>;
  failed: ReadonlySet<string>;
}

export const NO_MARKS: JobMarks = { working: new Set(), failed: new Set() };

export type JobEvent =
  | { kind: "guide" | "transcript"; path: string; state: string }
  // The user asked for a transcript, or the command that asks for one failed.
  | { kind: "asked"; path: string }
  | { kind: "ask-failed"; path: string };

export function markJob(m: JobMarks, e: JobEvent): JobMarks {
  const working = new Set(m.working);
  const failed = new Set(m.failed);
  const work = (on: boolean) => (on ? working.add(e.path) : working.delete(e.path));
  switch (e.kind) {
    case "guide":
      work(e.state === "working");
      break;
    case "transcript":
      if (e.state === "failed") failed.add(e.path);
      else failed.delete(e.path);
      // The transcript is written before the guide: its end ends "Transcribing…".
      work(e.state === "working");
      break;
    case "asked":
      working.add(e.path);
      failed.delete(e.path);
      break;
    case "ask-failed":
      working.delete(e.path);
      break;
  }
  return { working, failed };
}

// The Dictation view's rules, kept apart from the drawing so they can be tested alone: the text an
// entry shows, screenshot markers, search and filters, day groups, excerpts, the loaded list and
// how history events change it, the view's state as a reducer, and the bar graph of a WAV file.
import type { AppSettings, HistoryEntry, HistoryUpdatePayload } from "../bridge/commands";

export const PAGE_SIZE = 40;

export type Filter = "all" | "shots" | "pinned";

export interface StoryShotView {
  n: number;
  image: string;
  thumb: string | null;
}

const MARKER = /\[Screenshot (\d+)\]/g;

export function hasScreenshotMarker(text: string): boolean {
  return /\[Screenshot \d+\]/.test(text);
}

// The transcript without screenshot markers, white space folded to single blanks.
export function displayedText(text: string): string {
  return text.replace(MARKER, " ").replace(/\s+/g, " ").trim();
}

export function wordCount(shown: string): number {
  return shown === "" ? 0 : shown.split(" ").length;
}

// The transcript with each marker that has a shot given that shot's picture path.
export function textWithScreenshots(text: string, shots: StoryShotView[]): string {
  const byN = new Map(shots.map((s) => [s.n, s]));
  return text.replace(MARKER, (whole, n: string) => {
    const shot = byN.get(Number(n));
    return shot ? `[Screenshot ${n}: ${shot.image}]` : whole;
  });
}

export function matches(entry: HistoryEntry, search: string, filter: Filter): boolean {
  const q = search.trim().toLowerCase();
  if (q !== "" && !entry.transcription_text.toLowerCase().includes(q)) return false;
  if (filter === "shots") return hasScreenshotMarker(entry.transcription_text);
  if (filter === "pinned") return entry.saved;
  return true;
}

// An excerpt of the shown text that keeps the first match in view: a match 90 characters or more
// into the text starts the excerpt at the word boundary about 30 characters before it, after "…".
export function excerpt(shown: string, search: string): string {
  const q = search.trim().toLowerCase();
  if (q === "") return shown;
  const at = shown.toLowerCase().indexOf(q);
  if (at < 90) return shown;
  let start = at - 30;
  while (start > 0 && shown[start - 1] !== " ") start--;
  return "…" + shown.slice(start);
}

// The parts of a text with the search text marked, for highlighting; case is ignored.
export function highlightParts(text: string, search: string): { text: string; hit: boolean }[] {
  const q = search.trim().toLowerCase();
  if (q === "") return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const parts: { text: string; hit: boolean }[] = [];
  let from = 0;
  for (let at = lower.indexOf(q); at !== -1; at = lower.indexOf(q, from)) {
    if (at > from) parts.push({ text: text.slice(from, at), hit: false });
    parts.push({ text: text.slice(at, at + q.length), hit: true });
    from = at + q.length;
  }
  if (from < text.length) parts.push({ text: text.slice(from), hit: false });
  return parts;
}

function localDayKey(d: Date): string {
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

// "Today", "Yesterday", or the weekday with the long date (the year only when it is another year).
export function dayHeading(seconds: number, now: Date = new Date()): string {
  const d = new Date(seconds * 1000);
  if (localDayKey(d) === localDayKey(now)) return "Today";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (localDayKey(d) === localDayKey(yesterday)) return "Yesterday";
  const options: Intl.DateTimeFormatOptions = { weekday: "long", month: "long", day: "numeric" };
  if (d.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return new Intl.DateTimeFormat("en-US", options).format(d);
}

export function timeOfDay(seconds: number): string {
  return new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit" }).format(new Date(seconds * 1000));
}

// "{{day}} at {{time}}".
export function dayAndTime(seconds: number, now: Date = new Date()): string {
  return `${dayHeading(seconds, now)} at ${timeOfDay(seconds)}`;
}

export function countText(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export interface DayGroup {
  heading: string;
  entries: HistoryEntry[];
}

// Consecutive entries of one local day, in list order.
export function groupByDay(entries: HistoryEntry[], now: Date = new Date()): DayGroup[] {
  const groups: DayGroup[] = [];
  let lastKey = "";
  for (const e of entries) {
    const key = localDayKey(new Date(e.timestamp * 1000));
    if (key !== lastKey || groups.length === 0) {
      groups.push({ heading: dayHeading(e.timestamp, now), entries: [] });
      lastKey = key;
    }
    groups[groups.length - 1].entries.push(e);
  }
  return groups;
}

// The loaded list and what a history event does to it: "added" goes on top, "updated" replaces the
// entry of its id; "deleted" and "toggled" come from this page's own actions, which changed the list
// already.
export function applyHistoryEvent(list: HistoryEntry[], payload: HistoryUpdatePayload): HistoryEntry[] {
  if (payload.action === "added") {
    if (list.some((e) => e.id === payload.entry.id)) return list;
    return [payload.entry, ...list];
  }
  if (payload.action === "updated") {
    return list.map((e) => (e.id === payload.entry.id ? payload.entry : e));
  }
  return list;
}

// Appends a page, dropping entries already present (an "added" event may have brought one in).
export function appendPage(list: HistoryEntry[], page: HistoryEntry[]): HistoryEntry[] {
  const have = new Set(list.map((e) => e.id));
  return [...list, ...page.filter((e) => !have.has(e.id))];
}

// The entry to select after `id` leaves the shown list: the next one, else the previous one.
export function neighbourAfterRemoval(shown: HistoryEntry[], id: number): number | null {
  const i = shown.findIndex((e) => e.id === id);
  if (i === -1) return shown[0]?.id ?? null;
  return shown[i + 1]?.id ?? shown[i - 1]?.id ?? null;
}

// Whether the list should fetch the next page without the user scrolling.
export function shouldKeepLoading(opts: {
  hasMore: boolean;
  loading: boolean;
  search: string;
  filter: Filter;
  wantedId: number | null;
  loaded: HistoryEntry[];
}): boolean {
  if (!opts.hasMore || opts.loading) return false;
  if (opts.search.trim() !== "" || opts.filter !== "all") return true;
  return opts.wantedId !== null && !opts.loaded.some((e) => e.id === opts.wantedId);
}

// ---------------------------------------------------------------------------------------------
// The view's state as one reducer: the loaded list and its paging, search and filter, which entry
// is selected (and which one a route asked for, until it is loaded), the screenshots of stories,
// and the notice, menu, delete question, retry in progress, the copy's mark and the settings read.

export type ListStatus = "loading" | "ready" | "failed";

export interface DictationState {
  entries: HistoryEntry[];
  status: ListStatus;
  hasMore: boolean;
  loading: boolean;
  search: string;
  filter: Filter;
  selectedId: number | null;
  // The dictation a route opened; pages load until it is in, and a pick of the user's ends it.
  wantedId: number | null;
  stories: Record<string, StoryShotView[]>;
  notice: string | null;
  retrying: { id: number; text: string } | null;
  confirming: number | null;
  menu: { id: number; x: number; y: number } | null;
  // "Copied" on the copy button for a moment after a copy.
  copied: boolean;
  // Read once for the first-use hint: the dictation shortcut and how it is used.
  settings: AppSettings | null;
}

export const DICTATION_START: DictationState = {
  entries: [],
  status: "loading",
  hasMore: false,
  loading: false,
  search: "",
  filter: "all",
  selectedId: null,
  wantedId: null,
  stories: {},
  notice: null,
  retrying: null,
  confirming: null,
  menu: null,
  copied: false,
  settings: null,
};

export type DictationAction =
  | { type: "loading"; on: boolean }
  // A page of entries: the first (cursor null) replaces the list, later ones are appended.
  | { type: "page"; first: boolean; entries: HistoryEntry[]; hasMore: boolean }
  | { type: "page-failed"; first: boolean }
  | { type: "history"; payload: HistoryUpdatePayload }
  | { type: "open"; id: number }
  | { type: "search"; text: string }
  | { type: "filter"; filter: Filter }
  | { type: "select"; id: number }
  | { type: "stories"; found: Record<string, StoryShotView[]> }
  | { type: "pin"; id: number }
  | { type: "removed"; id: number }
  | { type: "remove-failed"; before: HistoryEntry[]; id: number }
  | { type: "retry"; id: number; text: string }
  | { type: "retry-ended"; notice?: string }
  | { type: "notice"; text: string | null }
  | { type: "confirm"; id: number | null }
  | { type: "menu"; menu: { id: number; x: number; y: number } | null }
  | { type: "copied"; on: boolean }
  | { type: "settings"; settings: AppSettings };

export function dictationReducer(s: DictationState, a: DictationAction): DictationState {
  switch (a.type) {
    case "loading":
      return { ...s, loading: a.on };
    case "page":
      return {
        ...s,
        entries: a.first ? a.entries : appendPage(s.entries, a.entries),
        hasMore: a.hasMore,
        status: "ready",
      };
    case "page-failed":
      // A later page that fails stops the paging; the list so far stays.
      return a.first ? { ...s, status: "failed" } : { ...s, hasMore: false };
    case "history":
      return { ...s, entries: applyHistoryEvent(s.entries, a.payload) };
    case "open":
      // A route with an item shows that dictation: search and filter are cleared for it.
      return { ...s, search: "", filter: "all", wantedId: a.id, selectedId: a.id };
    case "search":
      return { ...s, search: a.text };
    case "filter":
      return { ...s, filter: a.filter };
    case "select":
      return { ...s, selectedId: a.id, wantedId: null };
    case "stories":
      return { ...s, stories: { ...s.stories, ...a.found } };
    case "pin":
      // Shown at once; the same action puts it back when the command fails.
      return { ...s, entries: s.entries.map((x) => (x.id === a.id ? { ...x, saved: !x.saved } : x)) };
    case "removed": {
      const shown = s.entries.filter((e) => matches(e, s.search, s.filter));
      return { ...s, selectedId: neighbourAfterRemoval(shown, a.id), entries: s.entries.filter((x) => x.id !== a.id) };
    }
    case "remove-failed":
      return { ...s, entries: a.before, selectedId: a.id, notice: "Couldn’t delete it. Try again." };
    case "retry":
      return { ...s, retrying: { id: a.id, text: a.text } };
    case "retry-ended":
      return { ...s, retrying: null, notice: a.notice ?? s.notice };
    case "notice":
      return { ...s, notice: a.text };
    case "confirm":
      return { ...s, confirming: a.id };
    case "menu":
      // A right click selects its row without ending a route's wait for its dictation.
      return { ...s, menu: a.menu, selectedId: a.menu ? a.menu.id : s.selectedId };
    case "copied":
      return { ...s, copied: a.on };
    case "settings":
      return { ...s, settings: a.settings };
  }
}

// What the first-use hint says: the dictation shortcut (empty when none is chosen) and whether it
// is held while speaking; nothing until the settings are read.
export function shortcutHint(settings: AppSettings | null): { binding: string; hold: boolean } | null {
  if (!settings) return null;
  return { binding: settings.bindings?.["transcribe"]?.current_binding ?? "", hold: settings.shortcut_activation !== "toggle" };
}

// The selected entry among those shown: the chosen one, else the first while no route waits.
export function selectedEntry(shown: HistoryEntry[], s: Pick<DictationState, "selectedId" | "wantedId">): HistoryEntry | null {
  return shown.find((e) => e.id === s.selectedId) ?? (s.wantedId === null ? shown[0] ?? null : null);
}

export interface WavSummary {
  duration: number; // seconds
  bars: number[]; // 0..1, the block's peak over the largest peak
}

// The bar graph of a 16-bit PCM WAV file: the samples cut into `count` equal blocks, each bar the
// block's peak magnitude over the largest peak. Null when the bytes are not such a file.
export function summarizeWav(bytes: Uint8Array, count = 40): WavSummary | null {
  if (bytes.length < 12) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at: number) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  let rate = 0;
  let channels = 0;
  let bits = 0;
  let format = 0;
  for (let pos = 12; pos + 8 <= bytes.length; ) {
    const id = tag(pos);
    const size = view.getUint32(pos + 4, true);
    const body = pos + 8;
    if (id === "fmt " && size >= 16 && body + 16 <= bytes.length) {
      format = view.getUint16(body, true);
      channels = view.getUint16(body + 2, true);
      rate = view.getUint32(body + 4, true);
      bits = view.getUint16(body + 14, true);
    } else if (id === "data") {
      if (format !== 1 || bits !== 16 || channels < 1 || rate < 1) return null;
      const end = Math.min(bytes.length, body + size);
      const frames = Math.floor((end - body) / (2 * channels));
      const bars = new Array<number>(count).fill(0);
      for (let f = 0; f < frames; f++) {
        let peak = 0;
        for (let c = 0; c < channels; c++) {
          peak = Math.max(peak, Math.abs(view.getInt16(body + 2 * (f * channels + c), true)));
        }
        const b = Math.min(count - 1, Math.floor((f * count) / frames));
        if (peak > bars[b]) bars[b] = peak;
      }
      const top = Math.max(...bars);
      return { duration: frames / rate, bars: bars.map((v) => (top > 0 ? v / top : 0)) };
    }
    pos = body + size + (size & 1);
  }
  return null;
}

// "m:ss".
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Where playback is. The engine may report its time late or not at all until the end (the web
// engine's player does so on some sound servers), so while playing the position runs on from where
// it started by the wall clock, and takes the engine's time whenever that is further on.
export interface PlayAnchor {
  at: number;  // the media time playback (re)started from, seconds
  since: number;  // when, in milliseconds of performance.now()
}

export function playedTime(anchor: PlayAnchor | null, engineTime: number, now: number, duration: number, rate = 1): number {
  const reported = Number.isFinite(engineTime) ? engineTime : 0;
  const ran = anchor ? anchor.at + (Math.max(0, now - anchor.since) / 1000) * rate : 0;
  const t = Math.max(reported, ran);
  return duration > 0 ? Math.min(t, duration) : t;
}

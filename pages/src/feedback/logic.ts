// The Send feedback view's rules: the draft store (kept in local storage), capture entries from the
// library lists, the checks the page makes before it calls the native side, the words of every
// outcome, the sent state with its file rows, the history picker's offer and the Help view's copy.
import { commands, type FeedbackItem, type FeedbackProgress, type ShortcutBinding } from "../bridge/commands";
import { captureShortcutName, displayKeys } from "../settings/logic";
import { captureKeyHeard, type CaptureKeys, type DictationKey } from "../app/dictationKey";

export const MAX_ATTACHMENTS = 5;
export const MAX_TEXT = 10_000;
export const MAX_ANSWER = 2_000;
export const MAX_IMAGE_BYTES = 25 * 1024 * 1024;
export const MAX_VIDEO_BYTES = 500 * 1024 * 1024;
export const PICKER_TILES = 32;
export const DRAFT_KEY = "pravik.feedback.draft";

export interface CaptureEntry {
  kind: "image" | "video";
  path: string;
  thumb: string | null;
  bytes: number;
  seconds?: number;
  at: number;
}

export interface SentRecord {
  localId: string;
  sent: boolean;
  reportId: string | null;
  question: string | null;
  questionDone?: "skipped" | "answered";
}

export const TEXT = {
  title: "Send feedback",
  lead: "Something broken, or an idea? Tell us in your own words.",
  box: "What’s on your mind",
  placeholder: "What happened, or what would you like Pravik to do?",
  dictate: "to dictate it instead",
  attached: "Attached",
  screenshot: "Screenshot",
  hintTitle: "A screenshot or recording helps",
  hintNewOnes: "New ones show up here to add.",
  hintHistory: "Choose from your history",
  send: "Send",
  sending: "Sending…",
  full: "Up to 5 screenshots and recordings. Take one off to add another.",
  tooBigImage: "That screenshot is over 25 MB, too big to send.",
  tooBigVideo: "That recording is over 500 MB, too big to send.",
  failed: "That didn’t send. Your words are still here; try again.",
  sentTitle: "Thanks, we’ve got it.",
  sentBody: "We read every one. You can close this now.",
  waitingTitle: "Saved. It goes when you’re online.",
  waitingBody: "Pravik couldn’t reach its server, so this is kept on this computer and sent as soon as it can be.",
  again: "Send something else",
  question: "One quick question · optional",
  skip: "Skip",
  answerLabel: "Your answer",
  answer: "Answer",
  answered: "Thanks, that’s added to your report.",
  pickerTitle: "Choose from your history",
  pickerCancel: "Cancel",
  pickerAddNone: "Add",
  pickerLoading: "Loading…",
  pickerFailed: "Couldn’t read your screenshots and recordings.",
  pickerAllAttached: "Everything here is already on your report.",
  pickerEmpty: "Nothing yet. Take a screenshot with Super+Shift+4 or record with Super+Shift+5.",
  saveFailed: "Couldn’t save that change, so it has been put back.",
};

export const ERRORS: Record<string, string> = {
  empty: "Write something first.",
  tooLong: "That’s over 10,000 characters. Make it a little shorter.",
  tooManyAttachments: "Up to 5 screenshots and recordings. Take one off and send again.",
  attachmentTooBig: "One of the files is too big to send: screenshots up to 25 MB, recordings up to 500 MB.",
  fileGone: "One of the files you attached has gone. Take it off and send again.",
  refused: "Pravik’s server didn’t take that. Your words are still here; try again later.",
  notKept: "Couldn’t reach Pravik’s server, and couldn’t keep the report on this computer to send later (is the disk full?). Your words are still here.",
};

// An answer that could not go now and could not be kept either: the answer stays in its box.
export const ANSWER_NOT_KEPT =
  "Couldn’t send your answer, and couldn’t keep it on this computer to send later (is the disk full?).";

// The notice for the outcome of an answer, or null when the question counts as answered.
export function answerNotice(r: { status: string; error?: unknown }): string | null {
  return r.status === "error" && r.error === "notKept" ? ANSWER_NOT_KEPT : null;
}

export function errorNotice(code: string): string {
  return Object.prototype.hasOwnProperty.call(ERRORS, code) ? ERRORS[code] : TEXT.failed;
}

// Minutes and two-digit seconds, with hours in front from one hour up.
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

export function caption(e: CaptureEntry): string {
  return e.kind === "image" ? TEXT.screenshot : `Recording · ${clock(e.seconds ?? 0)}`;
}

export function percent(sentBytes: number, totalBytes: number): number {
  if (totalBytes <= 0) return 0;
  return Math.min(100, Math.floor((sentBytes * 100) / totalBytes));
}

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown, d = 0) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const str = (v: unknown) => (typeof v === "string" ? v : null);

// Capture entries from the two library lists, newest first.
export function buildCaptures(screenshots: unknown, recordings: unknown): CaptureEntry[] {
  const out: CaptureEntry[] = [];
  for (const s of Array.isArray(screenshots) ? screenshots : []) {
    if (!isRec(s) || !str(s.path)) continue;
    out.push({ kind: "image", path: s.path as string, thumb: str(s.thumb), bytes: num(s.sizeBytes), at: num(s.capturedAtMs) });
  }
  // The recordings list holds its recordings as `items`; a bare array is taken as they are.
  const recs = isRec(recordings) && Array.isArray(recordings.items) ? recordings.items : Array.isArray(recordings) ? recordings : [];
  for (const r of recs) {
    if (!isRec(r) || !str(r.path)) continue;
    const at = num(r.recordedAtMs);
    if (!(r.path as string).toLowerCase().endsWith(".gif"))
      out.push({ kind: "video", path: r.path as string, thumb: str(r.picture), bytes: num(r.bytes), seconds: num(r.seconds), at });
    for (const x of Array.isArray(r.exports) ? r.exports : []) {
      if (!isRec(x) || !str(x.path) || x.isGif === true) continue;
      out.push({ kind: "video", path: x.path as string, thumb: null, bytes: num(x.bytes), seconds: num(x.seconds), at });
    }
  }
  return out.sort((a, b) => b.at - a.at);
}

export interface DraftStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function defaultStorage(): DraftStorage | null {
  try {
    return (globalThis as { localStorage?: DraftStorage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export type AttachResult = "already" | "full" | "tooBig" | "added";

export class FeedbackStore {
  text = "";
  attached: CaptureEntry[] = [];
  dismissed: string[] = [];
  sending = false;
  sent: SentRecord | null = null;
  progress = new Map<string, FeedbackItem>();
  private listeners = new Set<() => void>();

  constructor(private storage: DraftStorage | null = defaultStorage()) {
    try {
      const raw = storage?.getItem(DRAFT_KEY);
      if (raw) {
        const d = JSON.parse(raw) as unknown;
        if (isRec(d) && typeof d.text === "string" && Array.isArray(d.attached)) {
          this.text = d.text;
          this.attached = (d.attached as CaptureEntry[]).slice(0, MAX_ATTACHMENTS);
        }
      }
    } catch {
      // An unreadable draft is an empty one.
    }
  }

  subscribe(f: () => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }
  private changed() {
    for (const f of this.listeners) f();
  }
  private writeDraft() {
    try {
      if (this.text === "" && this.attached.length === 0) this.storage?.removeItem(DRAFT_KEY);
      else this.storage?.setItem(DRAFT_KEY, JSON.stringify({ text: this.text, attached: this.attached }));
    } catch {
      // The draft then lives in the store only.
    }
  }

  setText(text: string) {
    this.text = text;
    this.writeDraft();
    this.changed();
  }
  attach(e: CaptureEntry): AttachResult {
    if (this.attached.some((a) => a.path === e.path)) return "already";
    if (this.attached.length >= MAX_ATTACHMENTS) return "full";
    if (e.bytes > (e.kind === "image" ? MAX_IMAGE_BYTES : MAX_VIDEO_BYTES)) return "tooBig";
    this.attached = [...this.attached, e];
    this.dismissed = this.dismissed.filter((p) => p !== e.path);
    this.writeDraft();
    this.changed();
    return "added";
  }
  detach(path: string) {
    this.attached = this.attached.filter((a) => a.path !== path);
    if (!this.dismissed.includes(path)) this.dismissed = [...this.dismissed, path];
    this.writeDraft();
    this.changed();
  }
  setSending(flag: boolean) {
    this.sending = flag;
    this.changed();
  }
  setSent(sent: SentRecord | null) {
    this.sent = sent;
    this.changed();
  }
  handedOver(sent: SentRecord) {
    this.sent = sent;
    this.text = "";
    this.attached = [];
    this.dismissed = [];
    this.writeDraft();
    this.changed();
  }
  heard(p: FeedbackProgress | null | undefined) {
    if (!p || !Array.isArray(p.items)) return;
    for (const item of p.items) this.progress.set(item.localId, item);
    this.changed();
  }
  reset() {
    this.text = "";
    this.attached = [];
    this.dismissed = [];
    this.sent = null;
    this.sending = false;
    this.writeDraft();
    this.changed();
  }
}

// The notice for an attach from the page, or null when none is shown.
export function attachNotice(result: AttachResult, e: CaptureEntry): string | null {
  if (result === "full") return TEXT.full;
  if (result === "tooBig") return e.kind === "image" ? TEXT.tooBigImage : TEXT.tooBigVideo;
  return null;
}

// Sends the draft; returns the notice to show, or null when the report was handed over.
export async function sendDraft(store: FeedbackStore): Promise<string | null> {
  if (store.sending) return null;
  if (store.text.trim() === "") return ERRORS.empty;
  store.setSending(true);
  try {
    const r = await commands.feedbackSend(
      store.text,
      store.attached.map((a) => ({ path: a.path, kind: a.kind })),
    );
    if (r.status === "ok") {
      store.handedOver({ localId: r.data.localId, sent: r.data.sent, reportId: r.data.reportId, question: r.data.question });
      return null;
    }
    return errorNotice(r.error);
  } catch {
    return TEXT.failed;
  } finally {
    store.setSending(false);
  }
}

export interface FileRow {
  kind: "image" | "video";
  text: string;
  percent: number | null; // null once done or dropped
}

export interface SentView {
  taken: boolean;
  reportId: string | null;
  question: string | null;
  rows: FileRow[];
}

export function sentView(sent: SentRecord, progress: Map<string, FeedbackItem>): SentView {
  const p = progress.get(sent.localId);
  const taken = sent.sent || (p !== undefined && p.state !== "waiting");
  const rows: FileRow[] = [];
  if (taken && p)
    for (const f of p.files) {
      const noun = f.kind === "video" ? "Recording" : "Screenshot";
      if (f.state === "dropped") rows.push({ kind: f.kind, text: `${f.name} couldn’t be sent`, percent: null });
      else if (f.state === "done") rows.push({ kind: f.kind, text: `${noun} sent`, percent: null });
      else
        rows.push({
          kind: f.kind,
          text: `${noun} still sending, carries on in the background`,
          percent: percent(f.sentBytes, f.totalBytes),
        });
    }
  return { taken, reportId: sent.reportId ?? p?.reportId ?? null, question: sent.question ?? p?.question ?? null, rows };
}

export interface PickerOffer {
  tiles: CaptureEntry[];
  room: number;
  message: string | null;
}

export function pickerOffer(
  list: CaptureEntry[],
  attached: CaptureEntry[],
  loaded: boolean,
  failed: boolean,
  empty: string = TEXT.pickerEmpty,
): PickerOffer {
  const room = Math.max(0, MAX_ATTACHMENTS - attached.length);
  const taken = new Set(attached.map((a) => a.path));
  const tiles = list.filter((e) => !taken.has(e.path)).slice(0, PICKER_TILES);
  let message: string | null = null;
  if (!loaded) message = TEXT.pickerLoading;
  else if (tiles.length === 0 && failed) message = TEXT.pickerFailed;
  else if (tiles.length === 0 && list.length > 0) message = TEXT.pickerAllAttached;
  else if (tiles.length === 0) message = empty;
  return { tiles: message ? [] : tiles, room, message };
}

export function pickerBody(room: number): string {
  return `Your recent screenshots and recordings. Pick up to ${room} more.`;
}

export function addLabel(count: number): string {
  return count === 0 ? TEXT.pickerAddNone : `Add ${count}`;
}

// Choosing a tile: a chosen one is unchosen; a new one only while there is room.
export function toggleChoice(chosen: string[], path: string, room: number): string[] {
  if (chosen.includes(path)) return chosen.filter((p) => p !== path);
  return chosen.length >= room ? chosen : [...chosen, path];
}

// Paths that first show up in a later list and were taken no earlier than 1 s before the form
// opened, oldest first: they join the draft by themselves unless the user took them off.
export function newArrivals(list: CaptureEntry[], known: Set<string>, openedAt: number, dismissed: string[]): CaptureEntry[] {
  const out: CaptureEntry[] = [];
  for (const e of [...list].reverse()) {
    if (known.has(e.path)) continue;
    known.add(e.path);
    if (e.at >= openedAt - 1000 && !dismissed.includes(e.path)) out.push(e);
  }
  return out;
}

export const HELP = {
  title: "Help",
  lead: "Find an answer in the guide, or ask us.",
  ways: "Ways to get help",
  guideTitle: "Read the help guide",
  guideBody: "How to dictate, capture and record, and what every setting does.",
  guideOpen: "Open the guide ↗",
  emailTitle: "Email us",
  emailBody: "A person reads your email and writes back.",
  copy: "Copy address",
  copied: "Copied",
  copyFailed: "Couldn’t copy",
  feedbackTitle: "Send feedback or report a problem",
  feedbackBody:
    "Tell us what happened, in your own words. Pravik adds its log, a record of what the app was doing, so we can find the cause.",
  feedbackOpen: "Send feedback",
  guideUrl: "https://pravik.app/help",
  privacyUrl: "https://pravik.app/privacy",
  supportEmail: "support@pravik.app",
};

// One line of the Help view's key list.
export interface ShortcutLine {
  name: string;
  keys: string[];
}

// The keys that work anywhere on the desktop, as they are set now: the dictation keys first (the
// main one leading, by the names Settings gives them), then the capture keys in Settings' order.
// Keys that are switched off are left out, and so are keys this desktop refused; where no key can
// be heard at all, none is listed.
export function helpShortcuts(
  bindings: ShortcutBinding[],
  captureKeys: Record<string, { current: string }>,
  heard: CaptureKeys | null = null,
  dictation: DictationKey | null = null,
): ShortcutLine[] {
  if (heard?.reach === "unavailable" || dictation?.reach === "unavailable") return [];
  const dictationLines = [...bindings]
    .filter((b) => !(b.id === "transcribe" && dictation?.reach === "refused"))
    .sort((a, b) => (a.id === "transcribe" ? -1 : b.id === "transcribe" ? 1 : a.id.localeCompare(b.id)))
    .map((b) => ({ name: b.id === "cancel" ? "Cancel a dictation while it records" : b.name || b.id, keys: displayKeys(b.current_binding) }));
  // The clip keys are held with a digit, which the stored keys leave out.
  const captures = Object.entries(captureKeys)
    .filter(([id]) => captureKeyHeard(id, heard))
    .map(([id, k]) =>
      id === "clipboard_slots"
        ? { name: "Paste a recent clip", keys: k.current ? [...displayKeys(k.current), "1 … 9"] : [] }
        : { name: captureShortcutName(id), keys: displayKeys(k.current) },
    );
  return [...dictationLines, ...captures].filter((l) => l.keys.length > 0);
}

export const ABOUT = {
  title: "About Pravik",
  body: "Pravik types what you say where you are typing, and captures, marks up and records your screen.",
  version: (v: string | null) => (v ? `Version ${v}` : "Version unknown"),
  shortcutsTitle: "Keyboard shortcuts",
  shortcutsLead: "These keys work in every application.",
  shortcutsNone: "No shortcut is switched on.",
  shortcutsChange: "Change shortcuts…",
};

// What goes with a report besides the text, listed on the send view.
export const WHAT_GOES =
  "Sent with your words: the files shown here, the app’s version and your system’s, and the end of Pravik’s log with your home folder, keys and tokens taken out.";

// The dictation shortcut in this window's key notation: "ctrl+space" reads "Ctrl Space"; an empty
// binding shows the default, option (Alt here) and Space.
export function keyCaps(binding: string | null | undefined): string {
  const names: Record<string, string> = { option: "Alt", alt: "Alt", ctrl: "Ctrl", control: "Ctrl", shift: "Shift", command: "Super", super: "Super", space: "Space" };
  const b = binding && binding.trim() !== "" ? binding : "option+space";
  return b
    .split("+")
    .map((k) => names[k.trim().toLowerCase()] ?? (k.length === 1 ? k.toUpperCase() : k.charAt(0).toUpperCase() + k.slice(1)))
    .join(" ");
}

// When a capture was taken: the time of day today, else day and month, with the year when it is not this year.
export function whenText(at: number, now: number = Date.now(), locale = "en"): string {
  const d = new Date(at);
  const n = new Date(now);
  if (d.toDateString() === n.toDateString())
    return d.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
  const opts: Intl.DateTimeFormatOptions = { day: "numeric", month: "long" };
  if (d.getFullYear() !== n.getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString(locale, opts);
}

export function tileLabel(e: CaptureEntry, now: number = Date.now()): string {
  return e.kind === "video" ? `Recording, ${clock(e.seconds ?? 0)}, ${whenText(e.at, now)}` : `Screenshot, ${whenText(e.at, now)}`;
}

// The screenshot and recording keys in this window's notation, "" for one without keys or whose
// keys this desktop does not let Pravik hear.
function shotAndRecordKeys(choices: unknown, heard: CaptureKeys | null): { shot: string; rec: string } {
  const keysOf = (id: string): string => {
    if (!captureKeyHeard(id, heard)) return "";
    for (const c of Array.isArray(choices) ? choices : []) {
      if (!isRec(c) || c.id !== id) continue;
      for (const k of ["binding", "current_binding", "keys"]) {
        const v = c[k];
        if (typeof v === "string" && v.trim() !== "") return keyCaps(v);
      }
    }
    return "";
  };
  return { shot: keysOf("quick_screenshot"), rec: keysOf("video_record") };
}

// The hint's line of capture shortcuts: "<keys> screenshot · <keys> record", each part only when
// that shortcut has keys that are heard, and nothing when neither has. Where no key can be heard
// at all, the tray menu's names for the two instead.
export function captureHint(choices: unknown, heard: CaptureKeys | null = null): string | null {
  if (heard?.reach === "unavailable") return "Tray menu: Screenshot of an area · Record the screen";
  const { shot, rec } = shotAndRecordKeys(choices, heard);
  const parts = [];
  if (shot) parts.push(`${shot} screenshot`);
  if (rec) parts.push(`${rec} record`);
  return parts.length ? parts.join(" · ") : null;
}

// What the picker says when there is nothing to attach yet: how to take a capture, by the keys
// where they are heard, else from the tray menu.
export function pickerEmptyText(choices: unknown, heard: CaptureKeys | null = null): string {
  const { shot, rec } = heard?.reach === "unavailable" ? { shot: "", rec: "" } : shotAndRecordKeys(choices, heard);
  if (shot && rec) return `Nothing yet. Take a screenshot with ${shot} or record with ${rec}.`;
  if (shot) return `Nothing yet. Take a screenshot with ${shot}, or record the screen from Pravik’s tray menu.`;
  if (rec) return `Nothing yet. Record with ${rec}, or take a screenshot from Pravik’s tray menu.`;
  return "Nothing yet. Take a screenshot or record the screen from Pravik’s tray menu.";
}

// The rules of the clip list shared by the paste panel and the main window's Clipboard view: the
// kind tabs, asking for the list (at once while the search is empty, else 80 ms after the last
// change, newest request wins), the keyboard moves, the local picture addresses and the wording of
// times and sizes. The views (ClipList.tsx, ClipboardView.tsx, panel.tsx) only draw what this says.
import { commands, type Clip, type ClipKind, type PanelData } from "../bridge/commands";
import { errorText } from "../app/text";

export const KINDS: ClipKind[] = ["text", "link", "code", "color", "image", "files", "video", "dictation"];

export const KIND_LABELS: Record<ClipKind, string> = {
  text: "Text",
  link: "Links",
  code: "Code",
  color: "Colours",
  image: "Images",
  files: "Files",
  video: "Videos",
  dictation: "Dictations",
};

export const SEARCH_WAIT_MS = 80;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export type Loader = (query: string, kind: ClipKind | null) => Promise<PanelData>;

export const loadPanelData: Loader = async (query, kind) => {
  const r = await commands.clipboardPanelData(query, kind, null);
  if (r.status === "error") throw new Error(r.error);
  return r.data;
};

// Asks for the list as the search and the tab change, and hands on only the answer to the newest
// request.
export class ClipQuery {
  query = "";
  kind: ClipKind | null = null;
  private seq = 0;
  private timer: unknown = null;

  constructor(
    private readonly load: Loader,
    private readonly onData: (data: PanelData) => void,
    private readonly onError: (message: string) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  setQuery(query: string): void {
    this.query = query;
    this.schedule();
  }

  setKind(kind: ClipKind | null): void {
    this.kind = kind;
    this.schedule();
  }

  // At once while the search is empty; otherwise after the typing pauses.
  private schedule(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    if (this.query === "") {
      void this.reload();
      return;
    }
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.reload();
    }, SEARCH_WAIT_MS);
  }

  async reload(): Promise<void> {
    const mine = ++this.seq;
    try {
      const data = await this.load(this.query, this.kind);
      if (mine === this.seq) this.onData(data);
    } catch (e) {
      if (mine === this.seq) this.onError(errorText(e));
    }
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.seq++;
  }
}

// The tabs: all kinds first, then each kind that has clips matching the search, with its count.
export function tabs(data: PanelData | null, current: ClipKind | null): { kind: ClipKind | null; label: string; count: number }[] {
  const counts = data?.kindCounts ?? {};
  const all = Object.values(counts).reduce((a, b) => a + b, 0);
  const out: { kind: ClipKind | null; label: string; count: number }[] = [{ kind: null, label: "All", count: all }];
  for (const k of KINDS) {
    const n = counts[k] ?? 0;
    if (n > 0 || k === current) out.push({ kind: k, label: KIND_LABELS[k], count: n });
  }
  return out;
}

// The selection after a key: up and down move within the list, home and end jump.
// The kind Tab (or Shift+Tab, `back`) moves to: All, then each kind that has clips by name, round.
export function nextKind(counts: Partial<Record<ClipKind, number>> | undefined, kind: ClipKind | null, back: boolean): ClipKind | null {
  const order: (ClipKind | null)[] = [null, ...(Object.keys(counts ?? {}).sort() as ClipKind[])];
  const at = order.indexOf(kind);
  return order[(at + (back ? order.length - 1 : 1)) % order.length] ?? null;
}

export function moveSelection(index: number, length: number, key: string): number {
  if (length === 0) return -1;
  switch (key) {
    case "ArrowDown":
      return Math.min(length - 1, index + 1);
    case "ArrowUp":
      return Math.max(0, index - 1);
    case "Home":
      return 0;
    case "End":
      return length - 1;
    default:
      return Math.min(Math.max(index, 0), length - 1);
  }
}

// The selected clip's place once the list changed: the same clip when it is still there, else the
// same position.
export function keepSelection(before: Clip | null, index: number, clips: Clip[]): number {
  if (clips.length === 0) return -1;
  if (before) {
    const found = clips.findIndex((c) => c.id === before.id);
    if (found >= 0) return found;
  }
  return Math.min(Math.max(index, 0), clips.length - 1);
}

// The history's own pictures are served by the page scheme under "/clip-files/"; anything else has
// no picture address.
export function clipFileUrl(path: string | null | undefined): string | null {
  if (!path) return null;
  const m = /\/clips\/((?:icons\/)?[A-Za-z0-9._-]+)$/.exec(path);
  if (!m || m[1].includes("..")) return null;
  return `/clip-files/${m[1]}`;
}

export function canPaste(clip: Clip): boolean {
  return !(clip.kind === "video" && clip.fileMissing);
}

export function canOpen(clip: Clip): boolean {
  if (clip.kind === "link") return true;
  if (clip.kind === "image") return !!clip.imagePath;
  if (clip.kind === "files") return clip.filePaths.length > 0;
  if (clip.kind === "video") return clip.filePaths.length > 0 && !clip.fileMissing;
  return false;
}

// A picture clip whose file is still there opens in the screenshot editor.
export function canEdit(clip: Clip): boolean {
  return clip.kind === "image" && !!clip.imagePath;
}

export function agoText(copiedAt: number, nowSeconds: number): string {
  const s = Math.max(0, nowSeconds - copiedAt);
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  const d = Math.floor(s / 86400);
  return d === 1 ? "yesterday" : `${d} days ago`;
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  return `${(n / (1024 * 1024 * 1024)).toFixed(1)} GB`;
}

// A colour clip's swatch: the text itself when it is a CSS colour the card can paint.
export function swatch(clip: Clip): string | null {
  if (clip.kind !== "color") return null;
  const t = clip.text.trim();
  return /^(#[0-9a-fA-F]{3,8}|(rgb|rgba|hsl|hsla)\([0-9.,%\s/-]+\))$/.test(t) ? t : null;
}

// A dictation clip opens its history entry among the newest hundred, found by its text.
export async function dictationEntryId(clip: Clip): Promise<string | null> {
  const r = await commands.getHistoryEntries(null, 100);
  if (r.status === "error") return null;
  const want = clip.text.trim();
  const hit = r.data.entries.find(
    (e) => (e.post_processed_text ?? "").trim() === want || e.transcription_text.trim() === want,
  );
  return hit ? String(hit.id) : null;
}

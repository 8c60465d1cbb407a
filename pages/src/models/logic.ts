// The Speech models view's state and rules: the model list as the native registry gives it, the
// download, check and unpack stages from the model events, the selected and the loaded model from
// the load events, the notices for what failed, and how the list is cut into groups.
import { commands, type DownloadProgress, type DownloadRetry, type ModelInfo, type ModelStateEvent } from "../bridge/commands";
import { listen, type EventName, type UnlistenFn } from "../bridge/events";
import { errorText } from "../app/text";

export type { DownloadProgress, ModelStateEvent };

export type Stage = "verifying" | "extracting";

export interface Notice {
  key: string;
  text: string;
}

export interface ModelsState {
  models: ModelInfo[];
  listError: string | null;
  ready: boolean;
  selected: string;
  loaded: string | null;
  loading: string | null;
  progress: Record<string, DownloadProgress>;
  retry: Record<string, DownloadRetry>; // the last failed attempt of a download still going, until it moves again
  stage: Record<string, Stage>;
  starting: string[]; // downloads asked for whose first progress has not come yet
  notices: Notice[];
}

export function emptyState(): ModelsState {
  return {
    models: [],
    listError: null,
    ready: false,
    selected: "",
    loaded: null,
    loading: null,
    progress: {},
    retry: {},
    stage: {},
    starting: [],
    notices: [],
  };
}

// The events that change the list or a model's files: each is followed by a fresh read of the list.
export const LIST_EVENTS = [
  "model-download-complete",
  "model-download-failed",
  "model-download-cancelled",
  "model-deleted",
  "model-verification-started",
  "model-verification-completed",
  "model-extraction-started",
  "model-extraction-completed",
  "model-extraction-failed",
  "models-updated",
  "onboarding-model",
] as const;

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

function idOf(payload: unknown): string | null {
  if (typeof payload === "string") return payload;
  if (payload && typeof payload === "object" && typeof (payload as { model_id?: unknown }).model_id === "string")
    return (payload as { model_id: string }).model_id;
  return null;
}

// The display name of a model id, or the id itself when the list does not have it.
export function nameOf(models: ModelInfo[], id: string | null | undefined): string {
  if (!id) return "";
  return models.find((m) => m.id === id)?.name ?? id;
}

export function addNotice(notices: Notice[], key: string, text: string): Notice[] {
  return [{ key, text }, ...notices.filter((n) => n.key !== key)];
}

// A failed download or unpack as one sentence the user can act on; the native log keeps the
// technical chain (attempts, the resolver's and the server's words).
export function downloadProblem(name: string, what: "download" | "unpack", raw: unknown): string {
  const t = typeof raw === "string" ? raw.toLowerCase() : "";
  if (/resolve host|could not connect|couldn.t connect|timed out|timeout|network is unreachable|connection (refused|reset)|ssl|tls/.test(t))
    return `Couldn’t ${what} ${name}: this computer can’t reach the download site. Check the internet connection, then try again.`;
  if (/no space|disk full|enospc|not enough space/.test(t))
    return `Couldn’t ${what} ${name}: the disk is full. Free some space, then try again.`;
  if (/permission denied|read-only|eacces/.test(t))
    return `Couldn’t ${what} ${name}: Pravik may not write to its models folder. Check that folder’s permissions, then try again.`;
  if (/checksum|sha256|verification|hash|archive|header|corrupt/.test(t))
    return `Couldn’t ${what} ${name}: the file that arrived was damaged. Try again.`;
  if (/\b(401|403|404)\b/.test(t))
    return `Couldn’t ${what} ${name}: the download site no longer offers this file. Try another model.`;
  return `Couldn’t ${what} ${name}. Try again; if it keeps failing, send feedback with the log attached.`;
}

// One event applied to the state; the answer says whether the list and the selection must be read again.
export function applyEvent(s: ModelsState, event: string, payload: unknown): { state: ModelsState; reload: boolean } {
  const id = idOf(payload);
  switch (event) {
    case "model-download-progress": {
      const p = payload as DownloadProgress;
      if (!p || typeof p.model_id !== "string") return { state: s, reload: false };
      return {
        state: {
          ...s,
          progress: { ...s.progress, [p.model_id]: p },
          retry: p.downloaded > 0 ? without(s.retry, p.model_id) : s.retry,
          starting: s.starting.filter((x) => x !== p.model_id),
        },
        reload: false,
      };
    }
    case "model-download-retry": {
      const r = payload as DownloadRetry;
      if (!r || typeof r.model_id !== "string") return { state: s, reload: false };
      // A new attempt starts from its own first byte.
      return { state: { ...s, retry: { ...s.retry, [r.model_id]: r }, progress: without(s.progress, r.model_id) }, reload: false };
    }
    case "model-verification-started":
    case "model-extraction-started":
      if (!id) return { state: s, reload: true };
      return {
        state: { ...s, stage: { ...s.stage, [id]: event === "model-verification-started" ? "verifying" : "extracting" } },
        reload: false,
      };
    case "model-verification-completed":
    case "model-extraction-completed":
      return { state: id ? { ...s, stage: without(s.stage, id) } : s, reload: false };
    case "model-download-failed":
    case "model-extraction-failed": {
      if (!id) return { state: s, reload: true };
      const err = (payload as { error?: unknown }).error;
      const what = event === "model-extraction-failed" ? "unpack" : "download";
      const text = downloadProblem(nameOf(s.models, id), what, err);
      return { state: settle(s, id, addNotice(s.notices, `download:${id}`, text)), reload: true };
    }
    case "model-download-complete":
    case "model-download-cancelled":
      return { state: id ? settle(s, id, s.notices) : s, reload: true };
    case "model-state-changed":
      return { state: applyModelState(s, payload as ModelStateEvent), reload: true };
    default:
      return { state: s, reload: true };
  }
}

function settle(s: ModelsState, id: string, notices: Notice[]): ModelsState {
  return {
    ...s,
    progress: without(s.progress, id),
    retry: without(s.retry, id),
    stage: without(s.stage, id),
    starting: s.starting.filter((x) => x !== id),
    notices,
  };
}

export function applyModelState(s: ModelsState, e: ModelStateEvent): ModelsState {
  if (!e || typeof e.event_type !== "string") return s;
  const id = e.model_id ?? null;
  switch (e.event_type) {
    case "loading_started":
      return { ...s, loading: id };
    case "loading_completed":
      return { ...s, loading: null, loaded: id, notices: s.notices.filter((n) => n.key !== "load") };
    case "loading_failed": {
      const name = e.model_name || nameOf(s.models, id) || "the model";
      return {
        ...s,
        loading: null,
        notices: addNotice(s.notices, "load", `Couldn’t load ${name}: ${e.error || "unknown error"}`),
      };
    }
    case "unloaded":
      return {
        ...s,
        loaded: null,
        loading: null,
        notices: e.error ? addNotice(s.notices, "load", `The speech model stopped: ${e.error}`) : s.notices,
      };
    case "selection_changed":
      return { ...s, selected: id ?? s.selected };
    default:
      return s;
  }
}

// ------------------------------------------------------------------------------------------------
// What a row shows

export type RowKind = "active" | "ready" | "downloading" | "verifying" | "extracting" | "available";

export function rowKind(m: ModelInfo, s: ModelsState): RowKind {
  const stage = s.stage[m.id];
  if (stage) return stage;
  if (m.is_downloading || s.progress[m.id] || s.starting.includes(m.id)) return m.is_downloaded ? ready(m, s) : "downloading";
  return m.is_downloaded ? ready(m, s) : "available";
}

function ready(m: ModelInfo, s: ModelsState): RowKind {
  return m.id === s.selected ? "active" : "ready";
}

// The shipped demo model: on disk from the start, not from a download, and not the user's own file.
export function isDemo(m: ModelInfo): boolean {
  return m.source === "Local" && !m.is_custom;
}

export function sizeText(mb: number): string {
  if (!Number.isFinite(mb) || mb <= 0) return "";
  if (mb < 1000) return `${Math.max(1, Math.round(mb))} MB`;
  const gb = mb / 1024;
  return `${gb < 10 ? gb.toFixed(1) : Math.round(gb)} GB`;
}

export function bytesText(bytes: number): string {
  const mb = bytes / (1024 * 1024);
  if (mb < 1) return `${Math.round(bytes / 1024)} kB`;
  if (mb < 1000) return `${mb < 10 ? mb.toFixed(1) : Math.round(mb)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
}

// "12.4 MB of 465 MB" (or only what came so far when the size is not known) for a running download.
// Before the first byte the download is still finding its file, which on a slow network takes a
// while: it says where it is looking rather than "Starting".
export function progressText(p: DownloadProgress | undefined, source?: ModelInfo["source"], retry?: DownloadRetry): string {
  if (!p || (!p.total && !p.downloaded)) {
    const where = typeof source === "object" && "HuggingFace" in source ? "Hugging Face" : "the download server";
    if (retry) return `Couldn’t reach ${where} (${retry.error}). Trying again, attempt ${retry.attempt + 1} of ${retry.attempts}…`;
    return where === "Hugging Face" ? "Finding the file on Hugging Face…" : "Connecting to the download server…";
  }
  if (!p.total) return `${bytesText(p.downloaded)} so far`;
  return `${bytesText(p.downloaded)} of ${bytesText(p.total)}`;
}

// Whether the bar can show how far the download is; without a size it only shows that it works.
export function progressKnown(p: DownloadProgress | undefined): boolean {
  return !!p && !!p.total;
}

export function percentOf(p: DownloadProgress | undefined): number {
  if (!p || !p.total) return 0;
  const v = Number.isFinite(p.percentage) ? p.percentage : (p.downloaded / p.total) * 100;
  return Math.max(0, Math.min(100, v));
}

const languageNames = (() => {
  try {
    return new Intl.DisplayNames(["en"], { type: "language" });
  } catch {
    return null;
  }
})();

export function languagesText(langs: string[]): string {
  if (!langs || langs.length === 0) return "";
  if (langs.length === 1) {
    let name: string | undefined;
    try {
      name = languageNames?.of(langs[0]);
    } catch {
      name = undefined;
    }
    return name && name !== langs[0] ? name : langs[0];
  }
  return `${langs.length} languages`;
}

// The tags under a model's name, in the order they are shown.
export function tags(m: ModelInfo): string[] {
  const out: string[] = [];
  if (isDemo(m)) out.push("Demo");
  if (m.is_custom) out.push("Your file");
  if (m.is_recommended) out.push("Recommended");
  const langs = languagesText(m.supported_languages);
  if (langs) out.push(langs);
  if (m.supports_streaming) out.push("Live text");
  if (m.supports_translation) out.push("Translates");
  return out;
}

// ------------------------------------------------------------------------------------------------
// Groups

const FAMILIES: [string, string][] = [
  ["whisper", "Whisper"],
  ["breeze", "Whisper"],
  ["parakeet", "Parakeet"],
  ["nemotron", "Parakeet"],
  ["canary", "Canary"],
  ["cohere", "Cohere"],
  ["moonshine", "Moonshine"],
  ["gigaam", "GigaAM"],
  ["granite", "Granite Speech"],
  ["qwen", "Qwen3-ASR"],
  ["voxtral", "Voxtral"],
  ["sensevoice", "SenseVoice"],
  ["fun-asr", "Fun-ASR"],
  ["medasr", "MedASR"],
  ["moss", "MOSS"],
];

export function familyOf(m: ModelInfo): string {
  const hay = `${m.id} ${m.name}`.toLowerCase();
  for (const [word, family] of FAMILIES) if (hay.includes(word)) return family;
  if (m.is_custom) return "Your files";
  return m.engine_type === "TranscribeVorl" ? "Other" : String(m.engine_type);
}

export interface Group {
  id: string;
  title: string;
  models: ModelInfo[];
}

// Whether a group holds a download under way (such a group is shown open).
export function hasActivity(g: Group, s: ModelsState): boolean {
  return g.models.some((m) => {
    const k = rowKind(m, s);
    return k === "downloading" || k === "verifying" || k === "extracting";
  });
}

export function matchesQuery(m: ModelInfo, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const hay = [m.name, m.description, m.id, familyOf(m), ...tags(m)].join(" ").toLowerCase();
  return q.split(/\s+/).every((w) => hay.includes(w));
}

// The list cut into what is on this computer, the recommended downloads, and the other downloads
// by family, smallest first. A running download stays in its group, where it was started, until
// it is done. The list's own order (native ranking) is kept within the first two groups.
export function groupModels(models: ModelInfo[], s: ModelsState, query = ""): Group[] {
  const shown = models.filter((m) => matchesQuery(m, query));
  const local: ModelInfo[] = [];
  const recommended: ModelInfo[] = [];
  const families = new Map<string, ModelInfo[]>();
  for (const m of shown) {
    if (m.is_downloaded) local.push(m);
    else if (m.is_recommended) recommended.push(m);
    else {
      const f = familyOf(m);
      if (!families.has(f)) families.set(f, []);
      families.get(f)!.push(m);
    }
  }
  local.sort((a, b) => Number(b.id === s.selected) - Number(a.id === s.selected));
  const groups: Group[] = [];
  if (local.length) groups.push({ id: "local", title: "On this computer", models: local });
  if (recommended.length) groups.push({ id: "recommended", title: "Recommended", models: recommended });
  for (const [title, list] of [...families.entries()].sort((a, b) => a[0].localeCompare(b[0]))) {
    groups.push({ id: `family:${title}`, title, models: [...list].sort((a, b) => a.size_mb - b.size_mb) });
  }
  return groups;
}

// ------------------------------------------------------------------------------------------------
// The store the view draws from

export class ModelsStore {
  state: ModelsState = emptyState();
  private listeners = new Set<() => void>();
  private unlisteners: UnlistenFn[] = [];
  private readCount = 0;
  private gone = false;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  snapshot = (): ModelsState => this.state;

  private set(next: ModelsState) {
    if (next === this.state) return;
    this.state = next;
    for (const fn of this.listeners) fn();
  }

  async start(): Promise<void> {
    const names: EventName[] = ["model-download-progress", "model-download-retry", "model-state-changed", "settings-changed", ...LIST_EVENTS];
    await Promise.all(
      names.map((name) =>
        listen(name, (m) => this.onEvent(name, m.payload))
          .then((u) => {
            if (this.gone) void u();
            else this.unlisteners.push(u);
          })
          .catch((e: unknown) => console.error(`Could not listen for ${name}:`, e)),
      ),
    );
    await this.reload();
  }

  stop(): void {
    this.gone = true;
    for (const u of this.unlisteners) void u();
    this.unlisteners = [];
  }

  onEvent(name: string, payload: unknown): void {
    if (name === "settings-changed") {
      const key = (payload as { setting?: unknown } | null)?.setting;
      if (key === "selected_model" || key === undefined) void this.reload();
      return;
    }
    const { state, reload } = applyEvent(this.state, name, payload);
    this.set(state);
    if (reload) void this.reload();
  }

  // Reads the list, the selection and the loaded model; an answer overtaken by a newer read is dropped.
  async reload(): Promise<void> {
    const n = ++this.readCount;
    const [list, current, loaded] = await Promise.allSettled([
      commands.getAvailableModels(),
      commands.getCurrentModel(),
      commands.getTranscriptionModelStatus(),
    ]);
    if (n !== this.readCount) return;
    let next: ModelsState = { ...this.state, ready: true };
    if (list.status === "fulfilled" && list.value.status === "ok") {
      next.models = list.value.data;
      next.listError = null;
      // A model whose download is not running any more has no progress to show.
      const running = new Set(next.models.filter((m) => m.is_downloading).map((m) => m.id));
      for (const id of Object.keys(next.progress))
        if (!running.has(id) && !next.starting.includes(id)) next.progress = without(next.progress, id);
    } else {
      next.listError =
        list.status === "rejected" ? errorText(list.reason) : list.value.status === "error" ? list.value.error : null;
    }
    if (current.status === "fulfilled" && current.value.status === "ok") next.selected = current.value.data;
    if (loaded.status === "fulfilled" && loaded.value.status === "ok") next = { ...next, loaded: loaded.value.data };
    this.set(next);
  }

  dismiss(key: string): void {
    this.set({ ...this.state, notices: this.state.notices.filter((n) => n.key !== key) });
  }

  private notice(key: string, text: string) {
    this.set({ ...this.state, notices: addNotice(this.state.notices, key, text) });
  }

  async download(id: string): Promise<void> {
    this.set({
      ...this.state,
      starting: [...this.state.starting.filter((x) => x !== id), id],
      notices: this.state.notices.filter((n) => n.key !== `download:${id}`),
    });
    try {
      const r = await commands.downloadModel(id);
      // The failure event normally says it first; the answer covers a window that missed it.
      if (r.status === "error") this.notice(`download:${id}`, downloadProblem(nameOf(this.state.models, id), "download", r.error));
    } catch (e) {
      this.notice(`download:${id}`, downloadProblem(nameOf(this.state.models, id), "download", errorText(e)));
    }
    this.set(settle(this.state, id, this.state.notices));
    await this.reload();
  }

  async cancel(id: string): Promise<void> {
    try {
      const r = await commands.cancelDownload(id);
      if (r.status === "error") this.notice(`download:${id}`, `Couldn’t stop the download: ${r.error}`);
    } catch (e) {
      this.notice(`download:${id}`, `Couldn’t stop the download: ${errorText(e)}`);
    }
    await this.reload();
  }

  async remove(id: string): Promise<boolean> {
    const name = nameOf(this.state.models, id);
    let ok = false;
    try {
      const r = await commands.deleteModel(id);
      if (r.status === "error") this.notice(`delete:${id}`, `Couldn’t delete ${name}: ${r.error}`);
      else ok = true;
    } catch (e) {
      this.notice(`delete:${id}`, `Couldn’t delete ${name}: ${errorText(e)}`);
    }
    await this.reload();
    return ok;
  }

  async use(id: string): Promise<void> {
    const name = nameOf(this.state.models, id);
    const before = this.state.selected;
    this.set({ ...this.state, selected: id, loading: id, notices: this.state.notices.filter((n) => n.key !== "load") });
    try {
      const r = await commands.setActiveModel(id);
      if (r.status === "error") {
        this.set({
          ...this.state,
          selected: before,
          loading: null,
          notices: addNotice(this.state.notices, "load", `Couldn’t switch to ${name}: ${r.error}`),
        });
      } else if (this.state.loading === id) {
        this.set({ ...this.state, loading: null });
      }
    } catch (e) {
      this.set({
        ...this.state,
        selected: before,
        loading: null,
        notices: addNotice(this.state.notices, "load", `Couldn’t switch to ${name}: ${errorText(e)}`),
      });
    }
    await this.reload();
  }

  async rescan(): Promise<void> {
    try {
      const r = await commands.rescanLocalModels();
      if (r.status === "error") this.notice("rescan", `Couldn’t look for new model files: ${r.error}`);
    } catch (e) {
      this.notice("rescan", `Couldn’t look for new model files: ${errorText(e)}`);
    }
    await this.reload();
  }
}

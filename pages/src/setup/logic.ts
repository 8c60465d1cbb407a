// The set-up flow's decisions, free of the page: its steps and their order, what a kept or
// replayed step name leads to, whether the flow shows at start, the flow's own state as a reducer,
// which speech models it offers, and how a practice dictation's keys tell a held key from a tap.

import type { AppSettings, PracticePiece } from "../bridge/commands";
import type { Perms } from "./steps/Permissions";
import { captureKeyHeard, type CaptureKeys } from "../app/dictationKey";

export const STEPS = ["welcome", "permissions", "language", "model", "dictate", "capture", "finish"] as const;
export type Step = (typeof STEPS)[number];

export const STORED_STEP_KEY = "pravik-onboarding-v1";
export const SKIPPED_KEY = "pravik-onboarding-skipped";

// A kept or replayed step name, mapped; anything unknown is none.
export function mapStep(name: unknown): Step | null {
  if (typeof name !== "string") return null;
  switch (name) {
    case "shortcut":
      return "model";
    case "screenshot":
    case "practice":
      return "dictate";
    case "cloud":
    case "cloud-practice":
    case "recording":
      return "finish";
    default:
      return (STEPS as readonly string[]).includes(name) ? (name as Step) : null;
  }
}

export function stepNumber(step: Step): number {
  return STEPS.indexOf(step) + 1;
}
export function nextStep(step: Step): Step | null {
  const i = STEPS.indexOf(step);
  return i >= 0 && i + 1 < STEPS.length ? STEPS[i + 1] : null;
}
export function previousStep(step: Step): Step | null {
  const i = STEPS.indexOf(step);
  return i > 0 ? STEPS[i - 1] : null;
}

export interface StartFacts {
  onboardingCompleted: boolean;
  skippedStored: boolean;
  ended: boolean;
  storedStep: string | null;
}
export type StartDecision =
  | { kind: "first-run"; step: Step }
  | { kind: "done"; askReplay: true };

// At page start: the flow shows in first-run mode unless it was done before and no unfinished
// step is kept; a done set-up asks for a replay step before it decides.
export function decideStart(f: StartFacts): StartDecision {
  const doneBefore = f.onboardingCompleted || f.skippedStored || f.ended;
  const kept = mapStep(f.storedStep);
  if (doneBefore && !kept) return { kind: "done", askReplay: true };
  return { kind: "first-run", step: kept ?? "welcome" };
}

// ---- model options

export interface ModelEntry {
  id: string;
  name?: string;
  size_mb?: number;
  is_downloaded?: boolean;
  is_downloading?: boolean;
  is_recommended?: boolean;
  supported_languages?: string[];
  supports_language_detection?: boolean;
  source?: unknown;
}

export function hfRepo(m: ModelEntry): string | null {
  const s = m.source as { HuggingFace?: { repo_id?: unknown } } | undefined;
  const repo = s && typeof s === "object" ? s.HuggingFace?.repo_id : undefined;
  return typeof repo === "string" ? repo : null;
}
export function repoOf(m: ModelEntry): string {
  return hfRepo(m) ?? m.id;
}
function isWhisper(m: ModelEntry): boolean {
  return repoOf(m).toLowerCase().includes("whisper");
}
function isLocalSource(m: ModelEntry): boolean {
  return m.source === "Local";
}
function baseLanguage(l: string): string {
  return l === "zh-Hans" || l === "zh-Hant" ? "zh" : l;
}

export function fitsLanguage(m: ModelEntry, language: string): boolean {
  if (language === "auto") return m.supports_language_detection === true;
  const langs = m.supported_languages ?? [];
  if (langs.length === 0) return true;
  const want = baseLanguage(language);
  return langs.some((l) => baseLanguage(l) === want);
}

export interface ModelChoiceFacts {
  models: ModelEntry[];
  currentModel: string;
  language: string;
  memoryGib: number | null;
  pick: string | null;
  setupChosen: string | null;
}
export interface ModelChoice {
  options: ModelEntry[];
  selection: ModelEntry | null;
  downloaded: ModelEntry | null;
}

export function modelOptions(f: ModelChoiceFacts): ModelChoice {
  const fitting = f.models.filter((m) => fitsLanguage(m, f.language));
  const candidates = fitting.length > 0 ? fitting : f.models.filter((m) => m.supports_language_detection === true);
  const hf = candidates.filter((m) => hfRepo(m) !== null);
  const nonWhisperHf = hf.filter((m) => !isWhisper(m));

  let small: ModelEntry | undefined;
  if (f.memoryGib !== null && f.memoryGib <= 8)
    small = nonWhisperHf.find((m) => m.is_recommended && (m.size_mb ?? 0) > 0 && (m.size_mb ?? 0) <= 350);
  const preferredKey = f.language === "en" ? "parakeet-unified-" : "parakeet-tdt-0.6b-v3";
  const preferred = hf.find((m) => repoOf(m).includes(preferredKey));
  const next = hf.find((m) => repoOf(m).includes("nemotron-3.5"));

  const pool: (ModelEntry | undefined)[] = [
    small,
    preferred,
    next,
    ...nonWhisperHf.filter((m) => m.is_recommended),
    ...nonWhisperHf,
    ...candidates.filter((m) => !isWhisper(m)),
  ];
  const usable = (m: ModelEntry | undefined): m is ModelEntry => !!m && !(isLocalSource(m) && !m.is_downloaded);
  const options: ModelEntry[] = [];
  const repos = new Set<string>();
  for (const m of pool) {
    if (options.length >= 2) break;
    if (!usable(m) || repos.has(repoOf(m))) continue;
    options.push(m);
    repos.add(repoOf(m));
  }
  const third =
    hf.find((m) => repoOf(m).includes("whisper-medium")) ??
    hf.find((m) => isWhisper(m)) ??
    pool.find((m) => usable(m) && !repos.has(repoOf(m)));
  if (third && !repos.has(repoOf(third))) {
    options.push(third);
    repos.add(repoOf(third));
  }

  const downloaded =
    fitting.find((m) => m.id === f.currentModel && m.is_downloaded) ?? fitting.find((m) => m.is_downloaded) ?? null;
  if (downloaded && !options.some((o) => o.id === downloaded.id)) {
    const same = options.findIndex((o) => repoOf(o) === repoOf(downloaded));
    if (same >= 0) options[same] = downloaded;
    else if (options.length >= 3) options[2] = downloaded;
    else options.push(downloaded);
  }

  const byId = (id: string | null) => (id ? (options.find((o) => o.id === id) ?? null) : null);
  const selection =
    (f.pick ? byId(f.pick) : null) ??
    byId(f.setupChosen) ??
    (downloaded && options.includes(downloaded) ? downloaded : null) ??
    options[0] ??
    null;
  return { options, selection, downloaded };
}

// What the model step says under a model's name. The shipped demo says what it knows, so that
// nobody takes it for a dictation model; nothing is fetched until the user presses Continue.
export const DEMO_MODEL_ID = "pravik-demo-en";
export function modelLine(m: ModelEntry, downloading: boolean): string {
  if (m.id === DEMO_MODEL_ID)
    return "Already here. A demo: it knows 345 English words read by synthetic voices, not your own voice";
  if (m.is_downloaded) return "Already on this computer";
  if (downloading) return "Downloading…";
  const size = sizeText(m.size_mb);
  return size ? `Downloaded when you press Continue (${size})` : "Downloaded when you press Continue";
}

export function sizeText(mb: number | undefined): string {
  if (!mb || mb <= 0) return "";
  return mb >= 1000 ? `${(mb / 1000).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

// ---- practice keys

// Whether a practice dictation counts as dictated while holding the key: its stop came from a key
// release (within 400 ms of it) and the recording never ran hands-free (see ranHandsFree). Only a
// guess for when the program did not say (practiceHeld): on a busy machine the stop comes late.
export function heldDictation(stopAt: number, lastReleaseAt: number | null, ranHandsFree: boolean): boolean {
  if (lastReleaseAt === null || ranHandsFree) return false;
  return stopAt - lastReleaseAt < 400;
}

// How a practice dictation was ended: as the program's stop said, else guessed from the key times.
export function practiceHeld(
  said: boolean | undefined,
  stopAt: number,
  lastReleaseAt: number | null,
  ranHandsFree: boolean,
): boolean {
  return typeof said === "boolean" ? said : heldDictation(stopAt, lastReleaseAt, ranHandsFree);
}

// The sentence set-up shows after a practice dictation.
export function practiceKeySentence(held: boolean): string {
  return held ? "You held the key while you spoke." : "You tapped the key to start and to stop.";
}

// Whether a press during a recording shows that it ran hands-free: the key had stayed up at least
// 150 ms since its last release (a tap started it, and this press is the one that stops it).
export function ranHandsFree(pressAt: number, lastReleaseAt: number | null): boolean {
  return lastReleaseAt !== null && pressAt - lastReleaseAt >= 150;
}

// The shortcut text as a person reads it: "ctrl+alt+space" becomes "Ctrl + Alt + Space".
export function shortcutLabel(binding: string | null | undefined): string {
  if (!binding) return "Off";
  return binding
    .split("+")
    .filter((p) => p.length > 0)
    .map((p) => {
      const names: Record<string, string> = { ctrl: "Ctrl", alt: "Alt", shift: "Shift", super: "Super", space: "Space" };
      return names[p.toLowerCase()] ?? (p.length === 1 ? p.toUpperCase() : p[0].toUpperCase() + p.slice(1));
    })
    .join(" + ");
}

// ---- the practice guide

// The guide's stages while the user practises: press the key, draw with the marker, take a
// screenshot, copy a text, and finish. Push-to-talk keeps only the first and the last.
export type GuideStage = "tap" | "draw" | "shot" | "copy" | "finish";

export interface GuideFacts {
  pushToTalk: boolean;
  drawing: string; // "off", "pen" or "hold", as onboarding_drawing answers
  screenshotKeys: boolean;
}

// The capture keys the guide may name: each by its keys, "" where it has none or this desktop does
// not let Pravik hear them.
export function heardCaptureKeys(list: { id: string; current_binding: string }[], keys: CaptureKeys | null): Record<string, string> {
  const out: Record<string, string> = {};
  for (const c of list) out[c.id] = captureKeyHeard(c.id, keys) ? c.current_binding : "";
  return out;
}

// The marker's way of drawing, "off" where no key can be heard to draw with.
export function guideDrawing(drawing: string, keys: CaptureKeys | null): string {
  return keys?.reach === "unavailable" ? "off" : drawing;
}

export function guideStages(f: GuideFacts): GuideStage[] {
  if (f.pushToTalk) return ["tap", "finish"];
  const out: GuideStage[] = ["tap"];
  if (f.drawing === "pen" || f.drawing === "hold") out.push("draw");
  if (f.screenshotKeys || f.drawing === "pen" || f.drawing === "hold") out.push("shot");
  out.push("copy", "finish");
  return out;
}

// The stage an "onboarding-added" kind marks done.
export function stageOfAdded(kind: unknown): GuideStage | null {
  if (kind === "drawing") return "draw";
  if (kind === "screenshot") return "shot";
  if (kind === "text") return "copy";
  return null;
}

// The stage to show: "tap" until the practice records, then the first stage neither done nor
// skipped, then "finish".
export function currentStage(
  stages: GuideStage[],
  recording: boolean,
  done: ReadonlySet<GuideStage>,
  skipped: ReadonlySet<GuideStage>,
): GuideStage {
  if (!recording) return "tap";
  for (const s of stages) {
    if (s === "tap" || s === "finish") continue;
    if (!done.has(s) && !skipped.has(s)) return s;
  }
  return "finish";
}

// A piece of a practice dictation as the native side reports it (typed from its event table).
export type { PracticePiece };

export function readPieces(value: unknown): PracticePiece[] {
  if (!Array.isArray(value)) return [];
  const out: PracticePiece[] = [];
  for (const v of value) {
    if (!v || typeof v !== "object") continue;
    const o = v as Record<string, unknown>;
    if (o.kind === "words" && typeof o.text === "string") out.push({ kind: "words", text: o.text });
    else if (o.kind === "screenshot" && typeof o.image === "string" && typeof o.n === "number")
      out.push({
        kind: "screenshot",
        n: o.n,
        image: o.image,
        thumb: typeof o.thumb === "string" ? o.thumb : o.image,
        drawn: o.drawn === true,
      });
    else if (o.kind === "text" && typeof o.text === "string" && typeof o.id === "number")
      out.push({ kind: "text", id: o.id, text: o.text });
  }
  return out;
}

// The practice dictation as one state moved by what the native side reports (and the user's skip):
// a recording that starts clears the last try, one that stops is working, its text ends the try
// (no text: back to the tap, saying nothing was heard), and each added piece ticks its guide stage.
export type PracticeStage = "tap" | "recording" | "working" | "done";

export interface PracticeState {
  stage: PracticeStage;
  text: string;
  held: boolean;  // the last try was push-to-talk
  nothing: boolean;  // the last try heard nothing
  done: ReadonlySet<GuideStage>;
  skipped: ReadonlySet<GuideStage>;
  added: PracticePiece[];  // screenshots and copied text added while recording
  result: PracticePiece[];  // the pieces of the finished try
}

export type PracticeEvent =
  | { type: "armed" }
  | { type: "recording"; on: true }
  | { type: "recording"; on: false; held: boolean }
  | { type: "dictation"; text: string; pieces: PracticePiece[] }
  | { type: "cancelled" }
  | { type: "added"; pieces: PracticePiece[]; stage: GuideStage | null }
  | { type: "skip"; stage: GuideStage };

export const PRACTICE_START: PracticeState = {
  stage: "tap",
  text: "",
  held: false,
  nothing: false,
  done: new Set(),
  skipped: new Set(),
  added: [],
  result: [],
};

export function practiceReducer(s: PracticeState, e: PracticeEvent): PracticeState {
  switch (e.type) {
    case "armed":
      return { ...s, stage: "tap", nothing: false };
    case "recording":
      if (e.on) return { ...s, stage: "recording", nothing: false, done: new Set(), skipped: new Set(), added: [] };
      return { ...s, stage: "working", held: e.held };
    case "dictation":
      if (e.text.trim() === "") return { ...s, stage: "tap", nothing: true };
      return { ...s, stage: "done", text: e.text, result: e.pieces };
    case "cancelled":
      return { ...s, stage: "tap" };
    case "added":
      return { ...s, added: e.pieces, done: e.stage ? new Set([...s.done, e.stage]) : s.done };
    case "skip":
      return { ...s, skipped: new Set([...s.skipped, e.stage]) };
  }
}

// The set-up's choice: the model on this computer alone, or with the text tidied in the cloud on
// Pravik minutes (speech becomes text on this computer either way).
export type SetupEngine = "mac" | "minutes";

// The minutes card's line: how many free minutes there are to tidy text with.
export function freeMinutesText(n: number): string {
  return `${n === 1 ? "1 free minute" : `${n} free minutes`} to tidy your text in the cloud`;
}

// The set-up's model as the native side reports it ("onboarding-model").
export interface SetupModelState {
  model?: string | null;
  state?: string;
  chosen?: boolean;
}

// ---- the flow

export type SetupMode = "first-run" | "replay";

// Everything the flow shows outside the practice dictation: where it is, whether a button's work is
// under way and what failed, and what the native side told it.
export interface FlowState {
  mode: SetupMode;
  step: Step;
  busy: boolean;
  error: string | null;
  settings: AppSettings | null;
  perms: Perms | null;
  actedOn: keyof Perms | null; // the permission the user last acted on, read again until settled
  models: ModelEntry[] | null; // null until the list has loaded
  memory: number | null | undefined; // undefined until asked, null when not known
  setupModel: SetupModelState | null;
  pick: string | null;
  engine: SetupEngine; // as chosen on the model step
  engineInEffect: SetupEngine; // as the native side uses it
  freeMinutes: number;
  captureMessage: string | null;
  openAtLogin: boolean;
}

export type FlowAction =
  | { type: "settings"; settings: AppSettings }
  | { type: "perms"; perms: Perms }
  | { type: "acted-on"; kind: keyof Perms }
  | { type: "models"; models: ModelEntry[] }
  | { type: "memory"; gib: number | null }
  | { type: "setup-model"; model: SetupModelState | null }
  | { type: "cloud"; engine: SetupEngine; freeMinutes: number }
  | { type: "engine-chosen"; engine: SetupEngine }
  | { type: "pick"; id: string }
  | { type: "engine"; engine: SetupEngine }
  | { type: "open-at-login"; on: boolean }
  | { type: "go"; step: Step }
  | { type: "busy"; on: boolean }
  | { type: "continue" }
  | { type: "error"; message: string | null }
  | { type: "capture-message"; message: string | null };

export function flowStart(mode: SetupMode, step: Step): FlowState {
  return {
    mode,
    step,
    busy: false,
    error: null,
    settings: null,
    perms: null,
    actedOn: null,
    models: null,
    memory: undefined,
    setupModel: null,
    pick: null,
    engine: "mac",
    engineInEffect: "mac",
    freeMinutes: 60,
    captureMessage: null,
    openAtLogin: mode === "first-run",
  };
}

export function flowReducer(s: FlowState, a: FlowAction): FlowState {
  switch (a.type) {
    case "settings":
      // A replay shows the login setting as it is; a first run offers to turn it on.
      return {
        ...s,
        settings: a.settings,
        openAtLogin: s.mode === "replay" ? a.settings.autostart_enabled === true : s.openAtLogin,
      };
    case "perms":
      return { ...s, perms: a.perms };
    case "acted-on":
      return { ...s, actedOn: a.kind };
    case "models":
      return { ...s, models: a.models };
    case "memory":
      return { ...s, memory: a.gib };
    case "setup-model":
      return { ...s, setupModel: a.model };
    case "cloud":
      // A replay starts at the engine in effect.
      return {
        ...s,
        freeMinutes: a.freeMinutes,
        engineInEffect: a.engine,
        engine: s.mode === "replay" ? a.engine : s.engine,
      };
    case "engine-chosen":
      return { ...s, engineInEffect: a.engine };
    case "pick":
      return { ...s, pick: a.id };
    case "engine":
      return { ...s, engine: a.engine };
    case "open-at-login":
      return { ...s, openAtLogin: a.on };
    case "go":
      // A step's error belongs to it: another step starts without one.
      return a.step === s.step ? s : { ...s, step: a.step, error: null };
    case "busy":
      return { ...s, busy: a.on };
    case "continue":
      return { ...s, busy: true, error: null };
    case "error":
      return { ...s, error: a.message };
    case "capture-message":
      return { ...s, captureMessage: a.message };
  }
}

// The model step's options and selection from what the flow knows ("en" until the settings load).
export function flowChoice(s: FlowState): ModelChoice {
  return modelOptions({
    models: s.models ?? [],
    currentModel: s.settings?.selected_model ?? "",
    language: s.settings?.selected_language ?? "en",
    memoryGib: s.memory ?? null,
    pick: s.pick,
    setupChosen: s.setupModel?.chosen ? (s.setupModel.model ?? null) : null,
  });
}

// Whether the flow is to check that a first run dictating on this computer still has a model to
// use: on the practice and the summary, once the list, the settings and set-up's model are known
// and nothing is downloading.
export function checksModel(s: FlowState): boolean {
  if (s.mode !== "first-run" || (s.step !== "dictate" && s.step !== "finish")) return false;
  if (s.engineInEffect !== "mac" || !s.setupModel || s.setupModel.state === "downloading") return false;
  return s.models !== null && s.settings !== null;
}

// Whether neither the current model nor the settings' model is a downloaded one.
export function modelMissing(models: ModelEntry[], current: string | null, selected: string | null | undefined): boolean {
  const downloaded = (id: string | null | undefined) => !!id && models.some((m) => m.id === id && m.is_downloaded);
  return !downloaded(current) && !downloaded(selected);
}

// Whether the permissions the flow cannot go on without are given.
export function permsEnough(p: Perms): boolean {
  return p.microphone === "allowed" && p.accessibility === "allowed";
}

export function mainButtonText(step: Step): string {
  return step === "welcome" ? "Get started" : step === "finish" ? "Finish" : "Continue";
}

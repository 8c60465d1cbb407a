// What the recording pages work out from the native state: the clock's text, the bar's flags and
// warnings. Kept apart from the views so it can be tested without a page.
import type { BarState } from "../../../bridge/commands";
import { fill, videoTexts } from "./texts";

// Whole seconds, rounded down: m:ss, or h:mm:ss from one hour on.
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const INITIAL_BAR: BarState = {
  phase: "idle",
  elapsed_ms: 0,
  warning: null,
  ink: { can: false, on: false, hold: false, explain: false, shots: 0, thumbs: [] },
  takes: { count: 0, last_seconds: 0 },
  resuming: false,
  escaping: false,
};

export interface BarView {
  paused: boolean;
  resuming: boolean;
  busy: boolean;
  clock: string;
  timeText: string;
  showDropTake: boolean;
}

// `sinceArrivalMs`: how long ago the state arrived; the clock only runs on while recording.
export function barView(state: BarState, sinceArrivalMs: number): BarView {
  const paused = state.phase === "paused";
  const resuming = paused && state.resuming;
  const busy = state.phase === "starting" || state.phase === "stopping" || resuming;
  const running = state.phase === "recording" ? Math.max(0, sinceArrivalMs) : 0;
  const clock = formatDuration(state.elapsed_ms + running);
  const t = videoTexts.bar;
  const timeText =
    state.phase === "starting" || resuming ? t.starting : state.phase === "stopping" ? t.finishing : clock;
  return { paused, resuming, busy, clock, timeText, showDropTake: paused && !resuming && state.takes.count > 0 };
}

// The missing seconds of a "recovered" warning: at least 0.1, at most one decimal.
export function missingSeconds(missing: number, language = "en"): string {
  const v = Math.max(0.1, Number.isFinite(missing) ? missing : 0);
  return new Intl.NumberFormat(language, { maximumFractionDigits: 1 }).format(v);
}

export interface WarningLine {
  title: string;
  detail: string;
  underWay: boolean;
}

export function warningLine(state: BarState, keyRecord: string): WarningLine | null {
  const w = state.warning;
  if (!w) return null;
  const t = videoTexts.bar;
  switch (w.kind) {
    case "started":
      return { title: t.started.title, detail: fill(t.started.detail, { keyRecord }), underWay: false };
    case "recovered":
      return {
        title: t.warning.recovered.title,
        detail: fill(t.warning.recovered.detail, { seconds: missingSeconds(w.missing) }),
        underWay: false,
      };
    case "restarting":
      return { ...t.warning.restarting, underWay: true };
    case "micSilent":
      return { ...t.warning.micSilent, underWay: false };
    case "lowDisk":
      return { ...t.warning.lowDisk, underWay: false };
    default:
      return null;
  }
}

export function markShotsLabel(count: number): string {
  return fill(count === 1 ? videoTexts.bar.markShots_one : videoTexts.bar.markShots_other, { count });
}

export type Question = null | "restart" | "delete";

// A question stays open only while recording or paused, and gives way to the cancel key's question.
export function keepQuestion(q: Question, state: BarState): { question: Question; sendKeep: boolean } {
  if (q && state.escaping) return { question: null, sendKeep: true };
  if (q && state.phase !== "recording" && state.phase !== "paused") return { question: null, sendKeep: false };
  return { question: q, sendKeep: false };
}

// What pressing delete does: in a take it asks first; elsewhere it sends at once.
export function deleteAsks(state: BarState): boolean {
  return state.phase === "recording" || state.phase === "paused";
}

// The countdown page: a number above 0 shows; anything else shows nothing.
export function countdownDigit(payload: unknown): number | null {
  return typeof payload === "number" && Number.isInteger(payload) && payload > 0 ? payload : null;
}

export interface OutlineBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function outlineBox(payload: unknown): OutlineBox | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const x = n(p.x), y = n(p.y), width = n(p.width), height = n(p.height);
  if (x === null || y === null || width === null || height === null || width <= 0 || height <= 0) return null;
  return { x, y, width, height };
}

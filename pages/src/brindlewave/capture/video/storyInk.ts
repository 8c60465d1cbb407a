// The dictation marker's ink page: while the marker is up (phase "drawing") a drag draws; when it
// is put down (phase "shooting") the page ends any stroke, takes away its own hint and says so
// once that frame is on screen, so the shot holds the ink and nothing else of the page; then the
// ink fades ("fading") with a word that the shot joined the dictation, and a new sheet starts
// clean. Every stroke's start and end is reported, which counts it and dates the shot.
import { commands, type StoryInkMode as NativeStoryInkMode } from "../../../bridge/commands";
import type { Point } from "./ink";

export type StoryInkPhase = "off" | "drawing" | "shooting" | "fading";
// The native record with its phase read as one of the words it sends.
export interface StoryInkMode extends Omit<NativeStoryInkMode, "phase"> {
  phase: StoryInkPhase;
}

// How long a painted frame takes to reach the screen; the shot waits for the page at most 300 ms.
const SHOWN_MS = 120;

export const OFF: StoryInkMode = { phase: "off", sheet: 0, shots: 0 };

const PHASES: readonly string[] = ["off", "drawing", "shooting", "fading"];
// What the native side sent, or null when it is not a mode.
export function readStoryInkMode(p: unknown): StoryInkMode | null {
  if (!p || typeof p !== "object") return null;
  const { phase, sheet, shots } = p as Record<string, unknown>;
  if (typeof phase !== "string" || !PHASES.includes(phase)) return null;
  const whole = (n: unknown) => typeof n === "number" && Number.isInteger(n) && n >= 0;
  if (!whole(sheet) || !whole(shots)) return null;
  return { phase: phase as StoryInkPhase, sheet: sheet as number, shots: shots as number };
}

// The words the page shows for a mode, or null for none.
export function storyInkText(m: StoryInkMode): string | null {
  if (m.phase === "drawing") return "Draw on the screen, then put the marker down to add it";
  if (m.phase === "fading") return m.shots > 0 ? `Added to this dictation as screenshot ${m.shots}` : "Added to this dictation";
  return null;
}

export interface StoryInkNative {
  state(): Promise<StoryInkMode | null>;
  stroke(down: boolean): Promise<void>;
  hidden(sheet: number): Promise<void>;
}

export const bridgeStoryInk: StoryInkNative = {
  state: () => commands.storyInkState().then(readStoryInkMode),
  stroke: (down) => commands.storyInkStroke(down),
  hidden: (sheet) => commands.storyInkHidden(sheet),
};

export class StoryInkModel {
  mode: StoryInkMode = OFF;
  strokes: Point[][] = [];
  current: Point[] | null = null;
  private listeners: (() => void)[] = [];
  private reported = 0;

  // `afterPaint` runs its callback once what the page holds now is on screen: two frames for the
  // page to draw it, and a little more for the web view and the compositor to show it.
  constructor(
    private native: StoryInkNative = bridgeStoryInk,
    private afterPaint: (then: () => void) => void = (then) =>
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(then, SHOWN_MS))),
  ) {}

  onChange(fn: () => void) {
    this.listeners.push(fn);
  }
  private changed() {
    for (const fn of this.listeners) fn();
  }
  private report(p: Promise<void>) {
    p.catch((e: unknown) => console.error("The marker's ink could not reach the program:", e));
  }

  async load() {
    const m = await this.native.state();
    if (m) this.setMode(m);
  }

  setMode(m: StoryInkMode) {
    const was = this.mode;
    this.mode = m;
    // A new sheet, or the marker gone: what was drawn goes.
    if (m.sheet !== was.sheet || m.phase === "off") {
      this.strokes = [];
      this.current = null;
    }
    if (m.phase !== "drawing" && this.current) {
      // Put down mid-stroke: the stroke stays as drawn so far.
      this.strokes.push(this.current);
      this.current = null;
      this.report(this.native.stroke(false));
    }
    this.changed();
    if (m.phase === "shooting" && this.reported < m.sheet) {
      const sheet = m.sheet;
      this.afterPaint(() => {
        if (this.reported >= sheet) return;
        this.reported = sheet;
        this.report(this.native.hidden(sheet));
      });
    }
  }

  // Whether the press began a stroke.
  down(p: Point): boolean {
    if (this.mode.phase !== "drawing" || this.current) return false;
    this.current = [p];
    this.report(this.native.stroke(true));
    this.changed();
    return true;
  }
  move(points: Point[]) {
    if (!this.current || points.length === 0) return;
    this.current.push(...points);
    this.changed();
  }
  up() {
    if (!this.current) return;
    this.strokes.push(this.current);
    this.current = null;
    this.report(this.native.stroke(false));
    this.changed();
  }
}

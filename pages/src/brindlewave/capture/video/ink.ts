// The ink page of a recording: strokes drawn while the marker is on, each finished one reported to
// the native side as a mark (its box and how long it took), and the page cleared on request with
// the cleared strokes reported gone. The view (InkView) draws what this holds.
import { commands, type InkMark, type InkMode } from "../../../bridge/commands";

export type { InkMode };
export interface Point {
  x: number;
  y: number;
}
export interface Stroke {
  id: number;
  points: Point[];
}

export const INK_COLOUR = "#EF3B36";
export const INK_WIDTH = 5;
export const INK_OPACITY = 0.92;
export const FADE_MS = 800;

export interface InkNative {
  state(): Promise<InkMode>;
  stroke(down: boolean): Promise<void>;
  mark(mark: InkMark): Promise<void>;
  gone(ids: number[], undone: boolean): Promise<void>;
}

export const bridgeInk: InkNative = {
  state: () => commands.videoInkState(),
  stroke: (down) => commands.videoInkStroke(down),
  mark: (m) => commands.videoInkMark(m),
  gone: (ids, undone) => commands.videoInkGone(ids, undone),
};

// The path of a stroke: a dot for one point; otherwise quadratic curves through the middles
// between points, straight to the last one.
export type PathStep = ["move" | "line", number, number] | ["quad", number, number, number, number] | ["dot", number, number];
export function strokePath(points: Point[]): PathStep[] {
  if (points.length === 0) return [];
  if (points.length === 1) return [["dot", points[0].x, points[0].y]];
  const out: PathStep[] = [["move", points[0].x, points[0].y]];
  for (let i = 1; i < points.length - 1; i++) {
    const p = points[i],
      q = points[i + 1];
    out.push(["quad", p.x, p.y, (p.x + q.x) / 2, (p.y + q.y) / 2]);
  }
  const last = points[points.length - 1];
  out.push(["line", last.x, last.y]);
  return out;
}

export class InkModel {
  mode: InkMode = { take: 0, on: false };
  strokes: Stroke[] = [];
  current: { points: Point[]; began: number } | null = null;
  fading: Stroke[] = [];
  private next = 1;
  private changed: () => void = () => {};

  constructor(
    private readonly native: InkNative = bridgeInk,
    private readonly now: () => number = () => performance.now(),
  ) {}

  onChange(f: () => void): void {
    this.changed = f;
  }

  async load(): Promise<void> {
    this.setMode(await this.native.state());
  }

  setMode(mode: InkMode): void {
    this.mode = mode;
    this.changed();
  }

  // The left button went down: a stroke starts when the marker is on; answers whether it did.
  down(p: Point): boolean {
    if (!this.mode.on || this.current) return false;
    this.current = { points: [p], began: this.now() };
    void this.native.stroke(true);
    this.changed();
    return true;
  }

  move(points: Point[]): void {
    if (!this.current) return;
    this.current.points.push(...points);
    this.changed();
  }

  // The button came up, or the system cancelled the pointer.
  up(): void {
    const c = this.current;
    if (!c) return;
    this.current = null;
    const id = this.next++;
    this.strokes.push({ id, points: c.points });
    const xs = c.points.map((p) => p.x),
      ys = c.points.map((p) => p.y);
    void this.native.stroke(false).then(() =>
      this.native.mark({
        id,
        x1: Math.min(...xs),
        y1: Math.min(...ys),
        x2: Math.max(...xs),
        y2: Math.max(...ys),
        drawn_ms: this.now() - c.began,
      }),
    );
    this.changed();
  }

  // "video-ink-clear": everything fades; a stroke being drawn goes too, and is never reported.
  clear(): void {
    const ids = this.strokes.map((s) => s.id);
    this.fading = [...this.strokes, ...(this.current ? [{ id: 0, points: this.current.points }] : [])];
    this.strokes = [];
    this.current = null;
    if (ids.length) void this.native.gone(ids, false);
    this.changed();
  }
}

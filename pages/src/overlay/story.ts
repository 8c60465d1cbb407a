// The dictation's story as the pill keeps it: the screenshots and copied texts that joined the
// recording, from the story events, and the rectangle of their stack that the native pointer
// watch compares with the pointer.
import type { MarkerTool } from "../bridge/commands";

export interface StoryShot {
  n: number;
  image: string;
  thumb: string;
  drawn: boolean;
}

export interface StoryText {
  id: number;
  text: string;
}

export interface Story {
  sessionId: number | null;
  shots: StoryShot[];
  texts: StoryText[];
}

export const EMPTY_STORY: Story = { sessionId: null, shots: [], texts: [] };

export type StoryEvent =
  | { kind: "reset" }
  | { kind: "shot-added"; payload: unknown }
  | { kind: "shot-removed"; payload: unknown }
  | { kind: "text-added"; payload: unknown }
  | { kind: "text-removed"; payload: unknown };

function whole(v: unknown): number | null {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null;
}

// An event of an older dictation than the one shown is dropped; one of a newer dictation starts
// the story afresh (its "story-reset" may have been missed).
function forSession(story: Story, sessionId: number): Story | null {
  if (story.sessionId === null || sessionId > story.sessionId) return { sessionId, shots: [], texts: [] };
  return sessionId === story.sessionId ? story : null;
}

export function storyReduce(story: Story, event: StoryEvent): Story {
  if (event.kind === "reset") return EMPTY_STORY;
  const p = event.payload;
  if (event.kind === "shot-removed" || event.kind === "text-removed") {
    if (!Array.isArray(p) || p.length !== 2) return story;
    const sessionId = whole(p[0]);
    const key = whole(p[1]);
    if (sessionId === null || key === null || sessionId !== story.sessionId) return story;
    if (event.kind === "shot-removed") return { ...story, shots: story.shots.filter((s) => s.n !== key) };
    return { ...story, texts: story.texts.filter((t) => t.id !== key) };
  }
  if (!p || typeof p !== "object") return story;
  const o = p as Record<string, unknown>;
  const sessionId = whole(o.sessionId);
  if (sessionId === null) return story;
  const base = forSession(story, sessionId);
  if (!base) return story;
  if (event.kind === "shot-added") {
    const n = whole(o.n);
    if (n === null || typeof o.image !== "string") return story;
    if (base.shots.some((s) => s.n === n)) return base;
    const shot: StoryShot = {
      n,
      image: o.image,
      thumb: typeof o.thumb === "string" && o.thumb !== "" ? o.thumb : o.image,
      drawn: o.drawn === true,
    };
    return { ...base, shots: [...base.shots, shot].sort((a, b) => a.n - b.n) };
  }
  const id = whole(o.id);
  if (id === null || typeof o.text !== "string") return story;
  if (base.texts.some((t) => t.id === id)) return base;
  return { ...base, texts: [...base.texts, { id, text: o.text }].sort((a, b) => a.id - b.id) };
}

export function storyCount(story: Story): number {
  return story.shots.length + story.texts.length;
}

// The stack's rectangle in whole page points, or null when it has no size to hover.
export function zoneOf(r: { x: number; y: number; width: number; height: number } | null) {
  if (!r || !(r.width > 0) || !(r.height > 0)) return null;
  const x = Math.floor(r.x);
  const y = Math.floor(r.y);
  return { x, y, width: Math.ceil(r.x + r.width) - x, height: Math.ceil(r.y + r.height) - y };
}

// A copied text as a preview chip shows it: one line, at most `max` characters.
export function chipText(text: string, max = 40): string {
  const line = text.replace(/\s+/g, " ").trim();
  return line.length > max ? `${line.slice(0, max - 1)}…` : line;
}

// The pill's pen: the tool a press asks for and the label it shows, by the marker's phase.
export type MarkerPhase = "off" | "drawing" | "shooting" | "fading";
export function penTool(phase: MarkerPhase): MarkerTool {
  return phase === "drawing" ? "pointer" : "marker";
}
export function penLabel(phase: MarkerPhase): string {
  if (phase === "drawing") return "Put the marker down to add the drawing";
  if (phase === "shooting" || phase === "fading") return "Adding the drawing…";
  return "Draw on the screen";
}

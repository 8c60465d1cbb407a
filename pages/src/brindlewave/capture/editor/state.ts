// The annotation editor's state as one reducer: the picture asked for, the marks and how many of
// them the last copy or save kept, the tool and colour, the text being typed, the action on its
// way, the notice and the close question. Also what a key does and the picture's size on the page.
import { COLORS, TEXT_POINTS, type Mark, type Point, type Tool } from "./marks";

export type Picture = { path: string; scale: number; story: boolean };

export function asPicture(v: unknown): Picture | null {
  if (!v || typeof v !== "object") return null;
  const p = v as Partial<Picture>;
  if (typeof p.path !== "string") return null;
  return { path: p.path, scale: typeof p.scale === "number" && p.scale > 0 ? p.scale : 1, story: p.story === true };
}

export interface EditorState {
  picture: Picture | null;
  failed: boolean;
  marks: Mark[];
  keptCount: number | null;
  tool: Tool;
  color: string;
  // The text being typed and where it stands, in the picture's pixels.
  text: { at: Point; value: string } | null;
  busy: boolean;
  // Copied: the window is about to close, and nothing more is done in it.
  copied: boolean;
  notice: { text: string; error: boolean } | null;
  askClose: boolean;
}

export const EDITOR_START: EditorState = {
  picture: null,
  failed: false,
  marks: [],
  keptCount: null,
  tool: "arrow",
  color: COLORS[0],
  text: null,
  busy: false,
  copied: false,
  notice: null,
  askClose: false,
};

export type EditorAction =
  | { type: "picture"; picture: Picture }
  | { type: "picture-failed" }
  | { type: "mark"; mark: Mark }
  | { type: "undo" }
  | { type: "tool"; tool: Tool }
  | { type: "color"; color: string }
  | { type: "text-at"; at: Point }
  | { type: "text-typed"; value: string }
  | { type: "text-done" }
  | { type: "text-dropped" }
  | { type: "busy"; busy: boolean }
  | { type: "kept"; count: number; copied?: boolean }
  | { type: "notice"; notice: { text: string; error: boolean } | null }
  | { type: "ask-close"; open: boolean };

// The text being typed as a mark, or null while it has no letters.
export function typedMark(s: EditorState): Mark | null {
  if (!s.text || !s.text.value.trim()) return null;
  return { kind: "text", color: s.color, size: TEXT_POINTS * (s.picture?.scale ?? 1), at: s.text.at, text: s.text.value };
}

// The marks with the text being typed, as the finished picture has them.
export function finishedMarks(s: EditorState): Mark[] {
  const typed = typedMark(s);
  return typed ? [...s.marks, typed] : s.marks;
}

export function editorReduce(s: EditorState, a: EditorAction): EditorState {
  switch (a.type) {
    case "picture":
      return { ...s, picture: a.picture };
    case "picture-failed":
      return { ...s, failed: true };
    case "mark":
      return { ...s, marks: [...s.marks, a.mark] };
    case "undo":
      // A text being typed goes first, then the marks from the newest.
      if (s.text) return { ...s, text: null };
      return s.marks.length === 0 ? s : { ...s, marks: s.marks.slice(0, -1) };
    case "tool":
      return { ...s, tool: a.tool };
    case "color":
      return { ...s, color: a.color };
    case "text-at":
      // A click elsewhere with a text open keeps that text and starts another.
      return { ...s, marks: finishedMarks(s), text: { at: a.at, value: "" } };
    case "text-typed":
      return s.text ? { ...s, text: { ...s.text, value: a.value } } : s;
    case "text-done":
      return s.text ? { ...s, marks: finishedMarks(s), text: null } : s;
    case "text-dropped":
      return s.text ? { ...s, text: null } : s;
    case "busy":
      return { ...s, busy: a.busy };
    case "kept":
      return { ...s, keptCount: a.count, copied: s.copied || a.copied === true };
    case "notice":
      return { ...s, notice: a.notice };
    case "ask-close":
      return { ...s, askClose: a.open };
  }
}

// Marks made since the last copy or save: closing asks first.
export function unkept(s: EditorState): boolean {
  return s.marks.length > 0 && s.keptCount !== s.marks.length;
}

export type KeyCommand = "undo" | "copy" | "save" | "folder" | "close" | "keep-editing" | "drop-text" | { tool: Tool } | null;

export const TOOLS: { tool: Tool; label: string; key: string }[] = [
  { tool: "pen", label: "Pen", key: "p" },
  { tool: "arrow", label: "Arrow", key: "a" },
  { tool: "box", label: "Box", key: "b" },
  { tool: "text", label: "Text", key: "t" },
];

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// What a key pressed anywhere in the window does: while a text is typed only Escape counts (it
// drops the text); Ctrl+Z undoes, Ctrl+C copies, Ctrl+S saves (with Shift to Pictures), Escape
// answers the close question or asks to close, and a tool's letter picks it.
export function keyCommand(e: KeyPress, typing: boolean, asking: boolean): KeyCommand {
  if (typing) return e.key === "Escape" ? "drop-text" : null;
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.toLowerCase();
  if (mod && key === "z") return "undo";
  if (mod && key === "c") return "copy";
  if (mod && key === "s") return e.shiftKey ? "folder" : "save";
  if (e.key === "Escape") return asking ? "keep-editing" : "close";
  if (mod || e.altKey) return null;
  const t = TOOLS.find((x) => x.key === key);
  return t ? { tool: t.tool } : null;
}

// The picture's size on the page: its size in points, shrunk to fit the stage, never stretched,
// so that the canvas box and its picture are the same rectangle.
export function fittedSize(
  pixels: { width: number; height: number },
  scale: number,
  stage: { width: number; height: number },
): { width: number; height: number } {
  const w = pixels.width / scale;
  const h = pixels.height / scale;
  const k = Math.min(1, stage.width / w, stage.height / h);
  return { width: Math.max(1, Math.floor(w * k)), height: Math.max(1, Math.floor(h * k)) };
}

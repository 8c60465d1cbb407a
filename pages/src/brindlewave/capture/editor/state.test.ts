// The annotation editor's state: a text being typed counts among the marks a copy or save keeps,
// undo drops the open text before any mark, what each key does, and the picture's size on the page.
import { describe, expect, it } from "vitest";
import type { Mark } from "./marks";
import { EDITOR_START, asPicture, editorReduce, finishedMarks, fittedSize, keyCommand, unkept, type EditorAction, type EditorState } from "./state";

const arrow: Mark = { kind: "arrow", color: "#e5322d", width: 8, from: { x: 0, y: 0 }, to: { x: 40, y: 40 } };

function run(actions: EditorAction[], from: EditorState = EDITOR_START): EditorState {
  return actions.reduce(editorReduce, from);
}

const picture: EditorAction = { type: "picture", picture: { path: "/shot.png", scale: 2, story: false } };

describe("marks and the text being typed", () => {
  it("a save with a text open keeps it too: nothing is left unkept", () => {
    const typing = run([picture, { type: "mark", mark: arrow }, { type: "text-at", at: { x: 5, y: 6 } }, { type: "text-typed", value: "here" }]);
    const all = finishedMarks(typing);
    expect(all).toHaveLength(2);
    // The text is sized for the picture's scale.
    expect(all[1]).toMatchObject({ kind: "text", text: "here", size: 44, at: { x: 5, y: 6 } });
    const saved = run([{ type: "text-done" }, { type: "kept", count: all.length }], typing);
    expect(saved.marks).toHaveLength(2);
    expect(unkept(saved)).toBe(false);
    // A mark made after the save is unkept again.
    expect(unkept(run([{ type: "mark", mark: arrow }], saved))).toBe(true);
  });

  it("a text of spaces is no mark; a click elsewhere keeps the typed text and starts another", () => {
    const blank = run([{ type: "text-at", at: { x: 1, y: 1 } }, { type: "text-typed", value: "  " }, { type: "text-done" }]);
    expect(blank).toMatchObject({ marks: [], text: null });
    const moved = run([{ type: "text-at", at: { x: 1, y: 1 } }, { type: "text-typed", value: "one" }, { type: "text-at", at: { x: 9, y: 9 } }]);
    expect(moved.marks).toMatchObject([{ kind: "text", text: "one" }]);
    expect(moved.text).toEqual({ at: { x: 9, y: 9 }, value: "" });
  });

  it("undo drops the open text first, then the newest mark", () => {
    const s = run([{ type: "mark", mark: arrow }, { type: "mark", mark: { ...arrow, color: "#1d1d1f" } }, { type: "text-at", at: { x: 1, y: 1 } }, { type: "text-typed", value: "x" }]);
    const once = editorReduce(s, { type: "undo" });
    expect(once.text).toBeNull();
    expect(once.marks).toHaveLength(2);
    expect(run([{ type: "undo" }], once).marks).toEqual([arrow]);
    expect(run([{ type: "undo" }, { type: "undo" }, { type: "undo" }], once).marks).toEqual([]);
  });

  it("a copy marks the window as done; a later save does not undo that", () => {
    const copied = run([{ type: "mark", mark: arrow }, { type: "kept", count: 1, copied: true }]);
    expect(copied.copied).toBe(true);
    expect(run([{ type: "kept", count: 1 }], copied).copied).toBe(true);
  });
});

describe("keys", () => {
  const press = (key: string, more: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }> = {}) => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...more,
  });
  it.each<[string, ReturnType<typeof press>, boolean, boolean, ReturnType<typeof keyCommand>]>([
    ["Ctrl+Z undoes", press("z", { ctrlKey: true }), false, false, "undo"],
    ["Ctrl+C with Caps Lock copies", press("C", { ctrlKey: true }), false, false, "copy"],
    ["Ctrl+S saves", press("s", { ctrlKey: true }), false, false, "save"],
    ["Ctrl+Shift+S saves to Pictures", press("S", { ctrlKey: true, shiftKey: true }), false, false, "folder"],
    ["Escape asks to close", press("Escape"), false, false, "close"],
    ["Escape answers the question", press("Escape"), false, true, "keep-editing"],
    ["a letter picks its tool", press("b"), false, false, { tool: "box" }],
    ["Alt with a letter picks nothing", press("b", { altKey: true }), false, false, null],
    ["Ctrl with a letter picks nothing", press("p", { ctrlKey: true }), false, false, null],
    ["another letter does nothing", press("q"), false, false, null],
    ["while typing, letters are the text's", press("b"), true, false, null],
    ["while typing, Ctrl+Z is the text's", press("z", { ctrlKey: true }), true, false, null],
    ["while typing, Escape drops the text", press("Escape"), true, false, "drop-text"],
  ])("%s", (_, e, typing, asking, command) => {
    expect(keyCommand(e, typing, asking)).toEqual(command);
  });
});

describe("the picture on the page", () => {
  it.each([
    ["a small picture keeps its size in points", { width: 400, height: 200 }, 2, { width: 1000, height: 800 }, { width: 200, height: 100 }],
    ["a wide picture shrinks to the stage's width", { width: 4000, height: 1000 }, 1, { width: 1000, height: 800 }, { width: 1000, height: 250 }],
    ["a tall picture shrinks to the stage's height", { width: 1000, height: 4000 }, 1, { width: 1000, height: 800 }, { width: 200, height: 800 }],
    ["a stage of no size leaves a pixel", { width: 100, height: 100 }, 1, { width: -32, height: -32 }, { width: 1, height: 1 }],
  ])("%s", (_, pixels, scale, stage, want) => {
    expect(fittedSize(pixels, scale, stage)).toEqual(want);
  });

  it.each([
    ["no object", "x", null],
    ["no path", { scale: 2 }, null],
    ["a bad scale", { path: "/a.png", scale: 0 }, { path: "/a.png", scale: 1, story: false }],
    ["a story's shot", { path: "/a.png", scale: 2, story: true }, { path: "/a.png", scale: 2, story: true }],
  ])("the picture from %s", (_, v, want) => {
    expect(asPicture(v)).toEqual(want);
  });
});

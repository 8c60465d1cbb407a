// The card's state: what opening it again resets, which reads and answers change the recording
// shown, how an action's failure stays shown, and what each key does with the More menu open or shut.
import { describe, expect, it } from "vitest";
import { CARD_START, cardReduce, cardStep, type CardAction, type CardState } from "./cardState";
import { testCard as card } from "./testCard";

const run = (actions: CardAction[], from: CardState = CARD_START) => actions.reduce(cardReduce, from);

describe("the recording the card shows", () => {
  it("takes the transcript and guide as done where the read recording has them", () => {
    const s = run([{ type: "read", card: { ...card, transcript: "/x.transcript.txt", guide: null } }]);
    expect([s.transcript, s.guide]).toEqual(["done", null]);
    const t = run([{ type: "guide", state: "working" }, { type: "read", card: { ...card, guide: "/x.agent/INDEX.md" } }]);
    expect([t.transcript, t.guide]).toEqual([null, "done"]);
  });

  it("keeps a second read after the transcript only for the recording it was asked for", () => {
    const shown = run([{ type: "read", card }, { type: "guide", state: "working" }]);
    const newer = { ...card, transcript: "/x.transcript.txt" };
    const same = cardReduce(shown, { type: "refreshed", card: newer, path: card.path });
    // The guide still works: a read again is not a new opening.
    expect([same.card, same.guide]).toEqual([newer, "working"]);
    for (const [got, path] of [
      [{ ...newer, path: "/other.mp4" }, card.path],
      [null, card.path],
      [newer, undefined],
    ] as const)
      expect(cardReduce(shown, { type: "refreshed", card: got, path }).card).toBe(card);
  });

  it("opening again shows the card face, closes the menu and forgets a failure and a press on its way", () => {
    const s = run([
      { type: "read", card },
      { type: "busy" },
      { type: "finished", failed: true },
      { type: "busy" },
      { type: "menu-open", fromKeyboard: true },
      { type: "deleted", at: 5 },
      { type: "opening" },
    ]);
    expect(s).toMatchObject({ face: "card", busy: false, failed: false, menu: false, card });
  });
});

describe("actions on the card", () => {
  it.each<[string, CardAction[], { busy: boolean; failed: boolean }]>([
    ["a failure stays shown", [{ type: "busy" }, { type: "finished", failed: true }], { busy: false, failed: true }],
    ["the next press forgets it", [{ type: "finished", failed: true }, { type: "busy" }], { busy: true, failed: false }],
    ["a success leaves none", [{ type: "busy" }, { type: "finished", failed: false }], { busy: false, failed: false }],
    // An action that fails after the card was opened again still says so.
    ["a failure after a new opening", [{ type: "busy" }, { type: "opening" }, { type: "finished", failed: true }], { busy: false, failed: true }],
  ])("%s", (_, actions, want) => expect(run(actions)).toMatchObject(want));

  it("turns into the deleted note and back", () => {
    const s = run([{ type: "read", card }, { type: "deleted", at: 1234 }]);
    expect([s.face, s.deletedAt]).toEqual(["deleted", 1234]);
    expect(cardReduce(s, { type: "undone" }).face).toBe("card");
  });
});

describe("the card's keys", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; metaKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });
  const shut = { card, face: "card" as const, menu: false, lit: null };
  const open = (lit: number | null) => ({ ...shut, menu: true, lit });

  it.each([
    ["Escape closes the menu back to its button", key("Escape"), open(0), { kind: "close-menu", focusMore: true }],
    ["Tab closes it where the focus goes", key("Tab"), open(null), { kind: "close-menu", focusMore: false }],
    ["ArrowDown moves the light", key("ArrowDown"), open(null), { kind: "move-light", down: true }],
    ["ArrowUp moves it back", key("ArrowUp"), open(1), { kind: "move-light", down: false }],
    ["Enter takes the lit item", key("Enter"), open(1), { kind: "item", index: 1 }],
    ["Space takes it too", key(" "), open(0), { kind: "item", index: 0 }],
    ["Delete is never taken from the keyboard", key("Enter"), open(2), { kind: "held" }],
    ["Enter with nothing lit is the page's", key("Enter"), open(null), { kind: "none" }],
    ["a letter with the menu open is the page's", key("c"), open(0), { kind: "none" }],
    ["Ctrl+C with the menu open still copies", key("c", { ctrlKey: true }), open(0), { kind: "key", key: "copy" }],
    ["Escape with the menu shut closes the card", key("Escape"), shut, { kind: "key", key: "close" }],
    ["Ctrl+Shift+S saves as", key("S", { ctrlKey: true, shiftKey: true }), shut, { kind: "key", key: "saveAs" }],
    ["Tab with the menu shut is the page's", key("Tab"), shut, { kind: "none" }],
    ["a note takes no shortcut", key("c", { ctrlKey: true }), { ...shut, face: "copied" as const }, { kind: "none" }],
    ["nor a card with no recording", key("Escape"), { ...shut, card: null }, { kind: "none" }],
  ])("%s", (_, e, s, want) => expect(cardStep(e, s)).toEqual(want));
});

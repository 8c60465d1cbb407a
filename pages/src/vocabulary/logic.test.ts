// The Vocabulary view's rules against a fake native side: the checks before a word or rule is
// sent, what is sent, a failed save put back with its notice, reloading on "settings-changed",
// and the suggestions that a rule already covers.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AppSettings } from "../bridge/commands";
import type { IpcGlobal } from "../bridge/invoke";
import { PUT_BACK, VocabularyStore, addWord, normalizePhrase, openSuggestions, putRule, thresholdChoices } from "./logic";

type Posted = { id: number; cmd: string; args: Record<string, unknown> };
let posted: Posted[] = [];
let fake: IpcGlobal;
let settings: AppSettings;
let refuse = new Set<string>();
const subscriptions = new Map<string, number>();

beforeEach(() => {
  posted = [];
  refuse = new Set();
  subscriptions.clear();
  settings = { custom_words: ["Kubernetes"], word_replacements: [{ heard: "gonna", write: "going to" }], filler_word_removal_enabled: true, word_correction_threshold: 0.18 };
  fake = {
    label: "main",
    post(message: string) {
      const m = JSON.parse(message) as Posted;
      posted.push(m);
      const reply = (ok: boolean, v: unknown) => queueMicrotask(() => fake.reply!(m.id, ok, v));
      if (m.cmd === "plugin:event|listen") {
        subscriptions.set(m.args.event as string, m.args.handler as number);
        return reply(true, m.id);
      }
      if (refuse.has(m.cmd)) return reply(false, "The settings store is read-only");
      switch (m.cmd) {
        case "get_app_settings":
          return reply(true, structuredClone(settings));
        case "vocabulary_mishearings":
          return reply(true, [
            { word: "Kubernetes", heard: "cooper netties", times: 4, example: "deploy it on cooper netties" },
            { word: "Kubernetes", heard: "gonna", times: 3, example: "" },
          ]);
        case "update_custom_words":
          settings.custom_words = m.args.words as string[];
          return reply(true, null);
        case "update_word_replacements":
          settings.word_replacements = m.args.replacements as AppSettings["word_replacements"];
          return reply(true, null);
        default:
          return reply(true, null);
      }
    },
  };
  (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__ = fake;
});
afterEach(() => {
  delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
});

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("checks before a change is sent", () => {
  it.each([
    [["Kubernetes"], "  ", false, "Type a word or name first."],
    [["Kubernetes"], "kubernetes", false, "“kubernetes” is already in your words."],
    [["Kubernetes"], "  OpenAI ", true, ["Kubernetes", "OpenAI"]],
    [[], "R&D", true, ["R&D"]],
  ])("adding to %j the word %j", (words, input, ok, result) => {
    const r = addWord(words, input);
    expect(r.ok).toBe(ok);
    expect(r.ok ? r.value : r.error).toEqual(result);
  });

  const rules = [
    { heard: "gonna", write: "going to" },
    { heard: "open a i", write: "OpenAI" },
  ];
  it.each([
    ["", "x", null, "Type the words the transcript has."],
    ["Gonna", "will", null, "There is already a rule for “gonna”."],
    ["open  A\tI", "x", null, "There is already a rule for “open a i”."],
    ["  you   know ", "  ", null, [...rules, { heard: "you know", write: "" }]],
    ["gonna", "gonna", 0, [{ heard: "gonna", write: "gonna" }, rules[1]]],
    ["open ai", "Open AI", 1, [rules[0], { heard: "open ai", write: "Open AI" }]],
  ])("rule %j → %j (editing %j)", (heard, write, index, result) => {
    const r = putRule(rules, heard, write, index);
    expect(r.ok ? r.value : r.error).toEqual(result);
  });

  it("collapses the spaces of a phrase", () => {
    expect(normalizePhrase("  new \u00a0 york\n city ")).toBe("new york city");
  });

  it("offers the stored correction level even when it is none of the named ones", () => {
    expect(thresholdChoices(0.18).map((c) => c.label)).toEqual(["Off", "Only close matches", "Standard", "Eager"]);
    expect(thresholdChoices(0.22).map((c) => c.label)).toContain("Custom (0.22)");
  });
});

describe("the store against the native side", () => {
  it("sends the whole lists and shows what the settings then keep", async () => {
    const store = new VocabularyStore();
    await store.start();
    expect(store.state.words).toEqual(["Kubernetes"]);
    await store.saveWords(["Kubernetes", "OpenAI"]);
    expect(posted.find((p) => p.cmd === "update_custom_words")?.args).toEqual({ words: ["Kubernetes", "OpenAI"] });
    expect(store.state.words).toEqual(["Kubernetes", "OpenAI"]);

    const next = putRule(store.state.rules, "open a i", "OpenAI");
    expect(next.ok).toBe(true);
    if (next.ok) await store.saveRules(next.value);
    expect(settings.word_replacements).toEqual([
      { heard: "gonna", write: "going to" },
      { heard: "open a i", write: "OpenAI" },
    ]);
    store.stop();
  });

  it("puts a refused change back with the notice", async () => {
    const store = new VocabularyStore();
    await store.start();
    refuse.add("change_filler_word_removal_enabled_setting");
    const saving = store.setFillerRemoval(false);
    expect(store.state.fillerRemoval).toBe(false);
    expect(await saving).toBe(false);
    expect(store.state.fillerRemoval).toBe(true);
    expect(store.state.notice).toBe(PUT_BACK);

    refuse.add("update_custom_words");
    await store.saveWords([]);
    expect(store.state.words).toEqual(["Kubernetes"]);
  });

  it("reads everything again on settings-changed", async () => {
    const store = new VocabularyStore();
    await store.start();
    settings.custom_words = ["Changed elsewhere"];
    settings.word_correction_threshold = 0.3;
    fake.event!(subscriptions.get("settings-changed")!, { event: "settings-changed", id: 1, payload: { setting: "custom_words" } });
    await tick();
    await tick();
    expect(store.state.words).toEqual(["Changed elsewhere"]);
    expect(store.state.threshold).toBe(0.3);
  });

  it("does not suggest what a rule already covers, and a taken suggestion becomes a rule", async () => {
    const store = new VocabularyStore();
    await store.start();
    const open = openSuggestions(store.state.suggestions, store.state.rules);
    expect(open.map((m) => m.heard)).toEqual(["cooper netties"]);
    await store.acceptSuggestion(open[0]);
    expect(settings.word_replacements?.[1]).toEqual({ heard: "cooper netties", write: "Kubernetes" });
  });

  it("keeps an empty suggestion list when they cannot be worked out", async () => {
    refuse.add("vocabulary_mishearings");
    const store = new VocabularyStore();
    await store.start();
    expect(store.state.suggestions).toEqual([]);
    expect(store.state.loadError).toBeNull();
  });
});

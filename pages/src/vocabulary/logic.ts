// The Vocabulary view's state and rules: the custom words and the replacement rules as the settings
// keep them, the checks made before a change is sent, the clean-up options, the suggested rules,
// and a fresh read of all of it whenever a setting changed.
import { commands, type AppSettings, type Mishearing, type WordReplacement } from "../bridge/commands";
import { listen, type UnlistenFn } from "../bridge/events";
import { errorText } from "../app/text";

export const PUT_BACK = "Couldn’t save that change, so it has been put back.";
export const DEFAULT_THRESHOLD = 0.18;

export interface VocabularyState {
  ready: boolean;
  loadError: string | null;
  words: string[];
  rules: WordReplacement[];
  fillerRemoval: boolean;
  threshold: number;
  suggestions: Mishearing[];
  notice: string | null;
}

export function emptyVocabulary(): VocabularyState {
  return {
    ready: false,
    loadError: null,
    words: [],
    rules: [],
    fillerRemoval: true,
    threshold: DEFAULT_THRESHOLD,
    suggestions: [],
    notice: null,
  };
}

export function fromSettings(s: AppSettings): Pick<VocabularyState, "words" | "rules" | "fillerRemoval" | "threshold"> {
  return {
    words: Array.isArray(s.custom_words) ? s.custom_words : [],
    rules: Array.isArray(s.word_replacements) ? s.word_replacements : [],
    fillerRemoval: s.filler_word_removal_enabled ?? true,
    threshold: typeof s.word_correction_threshold === "number" ? s.word_correction_threshold : DEFAULT_THRESHOLD,
  };
}

// A text's words joined by single spaces: how the rules' heard side is stored and compared.
export function normalizePhrase(text: string): string {
  return text.trim().split(/\s+/u).filter(Boolean).join(" ");
}

export type Change<T> = { ok: true; value: T } | { ok: false; error: string };

export function addWord(words: string[], input: string): Change<string[]> {
  const word = input.trim();
  if (!word) return { ok: false, error: "Type a word or name first." };
  if (words.some((w) => w.toLowerCase() === word.toLowerCase()))
    return { ok: false, error: `“${word}” is already in your words.` };
  return { ok: true, value: [...words, word] };
}

export function removeAt<T>(list: T[], index: number): T[] {
  return list.filter((_, i) => i !== index);
}

// A new or edited rule (`index` names the rule being edited); the heard side must be new.
export function putRule(rules: WordReplacement[], heard: string, write: string, index: number | null = null): Change<WordReplacement[]> {
  const h = normalizePhrase(heard);
  if (!h) return { ok: false, error: "Type the words the transcript has." };
  const clash = rules.findIndex((r, i) => i !== index && normalizePhrase(r.heard).toLowerCase() === h.toLowerCase());
  if (clash >= 0) return { ok: false, error: `There is already a rule for “${rules[clash].heard}”.` };
  const rule = { heard: h, write: write.trim() };
  if (index === null || index < 0 || index >= rules.length) return { ok: true, value: [...rules, rule] };
  return { ok: true, value: rules.map((r, i) => (i === index ? rule : r)) };
}

// The correction levels offered; a stored value between them is shown as it is.
export const THRESHOLDS: { value: number; label: string }[] = [
  { value: 0, label: "Off" },
  { value: 0.1, label: "Only close matches" },
  { value: 0.18, label: "Standard" },
  { value: 0.28, label: "Eager" },
];

export function thresholdChoices(current: number): { value: number; label: string }[] {
  if (THRESHOLDS.some((t) => Math.abs(t.value - current) < 1e-9)) return THRESHOLDS;
  return [...THRESHOLDS, { value: current, label: `Custom (${current.toFixed(2)})` }].sort((a, b) => a.value - b.value);
}

// Suggestions that a rule already covers are not offered again.
export function openSuggestions(list: Mishearing[], rules: WordReplacement[]): Mishearing[] {
  const covered = new Set(rules.map((r) => normalizePhrase(r.heard).toLowerCase()));
  return list.filter((m) => !covered.has(normalizePhrase(m.heard).toLowerCase()));
}

const SUGGESTION_KEYS = new Set(["custom_words", "word_replacements", "dismissed_mishearings"]);

export class VocabularyStore {
  state: VocabularyState = emptyVocabulary();
  private listeners = new Set<() => void>();
  private unlisten: UnlistenFn | null = null;
  private gone = false;
  private reads = 0;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  snapshot = (): VocabularyState => this.state;

  private set(patch: Partial<VocabularyState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  async start(): Promise<void> {
    try {
      const u = await listen("settings-changed", (m) => {
        const key = m.payload?.setting;
        void this.reload(key === undefined || SUGGESTION_KEYS.has(key));
      });
      if (this.gone) void u();
      else this.unlisten = u;
    } catch (e) {
      console.error("Could not listen for settings changes:", e);
    }
    await this.reload(true);
  }

  stop(): void {
    this.gone = true;
    void this.unlisten?.();
    this.unlisten = null;
  }

  async reload(withSuggestions = false): Promise<void> {
    const n = ++this.reads;
    try {
      const r = await commands.getAppSettings();
      if (n !== this.reads) return;
      if (r.status === "ok") this.set({ ...fromSettings(r.data), ready: true, loadError: null });
      else this.set({ ready: true, loadError: r.error });
    } catch (e) {
      if (n === this.reads) this.set({ ready: true, loadError: errorText(e) });
    }
    if (withSuggestions) await this.readSuggestions();
  }

  // Suggestions are a help, not content: when they cannot be worked out the section stays empty.
  async readSuggestions(): Promise<void> {
    try {
      const r = await commands.vocabularyMishearings();
      this.set({ suggestions: r.status === "ok" ? r.data : [] });
      if (r.status === "error") console.error("Couldn't work out the suggestions:", r.error);
    } catch (e) {
      console.error("Couldn't work out the suggestions:", e);
    }
  }

  dismissNotice(): void {
    this.set({ notice: null });
  }

  // A change of the words or rules can change the suggestions too (`withSuggestions`).
  private async save(
    run: () => Promise<{ status: "ok" } | { status: "error"; error: string }>,
    optimistic: Partial<VocabularyState>,
    withSuggestions = false,
  ): Promise<boolean> {
    const before = { words: this.state.words, rules: this.state.rules, fillerRemoval: this.state.fillerRemoval, threshold: this.state.threshold };
    this.set({ ...optimistic, notice: null });
    let ok = false;
    try {
      const r = await run();
      ok = r.status === "ok";
      if (!ok) console.error("Couldn't save the vocabulary:", (r as { error: string }).error);
    } catch (e) {
      console.error("Couldn't save the vocabulary:", e);
    }
    if (!ok) this.set({ ...before, notice: PUT_BACK });
    await this.reload(ok && withSuggestions);
    return ok;
  }

  saveWords(words: string[]): Promise<boolean> {
    return this.save(() => commands.updateCustomWords(words), { words }, true);
  }

  saveRules(rules: WordReplacement[]): Promise<boolean> {
    return this.save(() => commands.updateWordReplacements(rules), { rules }, true);
  }

  setFillerRemoval(on: boolean): Promise<boolean> {
    return this.save(() => commands.changeFillerWordRemovalEnabledSetting(on), { fillerRemoval: on });
  }

  setThreshold(value: number): Promise<boolean> {
    return this.save(() => commands.changeWordCorrectionThresholdSetting(value), { threshold: value });
  }

  async acceptSuggestion(m: Mishearing): Promise<boolean> {
    const next = putRule(this.state.rules, m.heard, m.word);
    if (!next.ok) return false;
    return this.saveRules(next.value);
  }

  async dismissSuggestion(m: Mishearing): Promise<void> {
    this.set({ suggestions: this.state.suggestions.filter((s) => s !== m) });
    try {
      const r = await commands.dismissMishearing(m.word, m.heard);
      if (r.status === "error") this.set({ notice: PUT_BACK });
    } catch {
      this.set({ notice: PUT_BACK });
    }
    await this.readSuggestions();
  }
}

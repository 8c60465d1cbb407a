// The Vocabulary view: the words dictation should write as you spell them, the replacement rules
// from what the transcript says to what to write, the clean-up options, and suggested rules.
import { useEffect, useMemo, useState, useSyncExternalStore, type FormEvent } from "react";
import {
  VocabularyStore,
  addWord,
  openSuggestions,
  putRule,
  removeAt,
  thresholdChoices,
  type VocabularyState,
} from "./logic";
import "../app/rows.css";
import "./vocabulary.css";

export function VocabularyView() {
  const store = useMemo(() => new VocabularyStore(), []);
  useEffect(() => {
    void store.start();
    return () => store.stop();
  }, [store]);
  const s = useSyncExternalStore(store.subscribe, store.snapshot);

  return (
    <section className="voc-view">
      <h1>Vocabulary</h1>
      <p className="voc-lead">Teach dictation the names and words you use, and what to write in place of what it hears.</p>
      {s.notice ? (
        <div className="voc-notice" role="alert">
          <span className="voc-notice-icon" aria-hidden="true">
            !
          </span>
          <span className="voc-notice-text">{s.notice}</span>
          <button className="voc-icon-button" aria-label="Dismiss" onClick={() => store.dismissNotice()}>
            ×
          </button>
        </div>
      ) : null}
      {s.loadError ? (
        <div className="voc-notice" role="alert">
          <span className="voc-notice-text">Couldn’t read your vocabulary: {s.loadError}</span>
          <button className="voc-button" onClick={() => void store.reload(true)}>
            Try again
          </button>
        </div>
      ) : null}
      {!s.ready ? <p className="voc-muted">Reading your vocabulary…</p> : null}
      {s.ready && !s.loadError ? (
        <>
          <WordsGroup state={s} store={store} />
          <RulesGroup state={s} store={store} />
          <Suggestions state={s} store={store} />
          <OptionsGroup state={s} store={store} />
        </>
      ) : null}
    </section>
  );
}

function WordsGroup({ state: s, store }: { state: VocabularyState; store: VocabularyStore }) {
  const [input, setInput] = useState("");
  const [error, setError] = useState<string | null>(null);
  // A reason given for the old list does not hold for a new one.
  useEffect(() => setError(null), [s.words]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const next = addWord(s.words, input);
    if (!next.ok) {
      setError(next.error);
      return;
    }
    setError(null);
    setInput("");
    void store.saveWords(next.value);
  };
  return (
    <div className="voc-group" data-group="words">
      <h2>Your words</h2>
      <p className="voc-hint">Names, brands and terms, written the way you want them. Dictation steers close-sounding words to these.</p>
      <div className="voc-card">
        <form className="voc-add" onSubmit={submit}>
          <input
            className="voc-input"
            placeholder="Add a word, such as Kubernetes"
            aria-label="New word"
            value={input}
            onChange={(e) => {
              setInput(e.target.value);
              setError(null);
            }}
          />
          <button className="voc-button voc-suggested" type="submit" disabled={!input.trim()}>
            Add
          </button>
        </form>
        {error ? <div className="voc-field-error">{error}</div> : null}
        {s.words.length ? (
          <ul className="voc-chips" aria-label="Your words">
            {s.words.map((w, i) => (
              <li className="voc-chip" key={`${w}-${i}`}>
                <span>{w}</span>
                <button className="voc-chip-remove" aria-label={`Remove ${w}`} onClick={() => void store.saveWords(removeAt(s.words, i))}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <div className="voc-empty">No words yet.</div>
        )}
      </div>
    </div>
  );
}

function RulesGroup({ state: s, store }: { state: VocabularyState; store: VocabularyStore }) {
  const [heard, setHeard] = useState("");
  const [write, setWrite] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<number | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const next = putRule(s.rules, heard, write);
    if (!next.ok) {
      setError(next.error);
      return;
    }
    setError(null);
    setHeard("");
    setWrite("");
    void store.saveRules(next.value);
  };
  return (
    <div className="voc-group" data-group="rules">
      <h2>Replacements</h2>
      <p className="voc-hint">When the transcript says the words on the left, the words on the right are written instead. Leave the right side empty to drop them.</p>
      <div className="voc-card">
        <form className="voc-add voc-rule-form" onSubmit={submit}>
          <input
            className="voc-input"
            placeholder="When it hears…"
            aria-label="When it hears"
            value={heard}
            onChange={(e) => {
              setHeard(e.target.value);
              setError(null);
            }}
          />
          <span className="voc-arrow" aria-hidden="true">
            →
          </span>
          <input
            className="voc-input"
            placeholder="Write… (empty drops it)"
            aria-label="Write instead"
            value={write}
            onChange={(e) => setWrite(e.target.value)}
          />
          <button className="voc-button voc-suggested" type="submit" disabled={!heard.trim()}>
            Add
          </button>
        </form>
        {error ? <div className="voc-field-error">{error}</div> : null}
        {s.rules.length ? (
          <ul className="voc-rules">
            {s.rules.map((r, i) =>
              editing === i ? (
                <RuleEditor
                  key={`edit-${i}`}
                  heard={r.heard}
                  write={r.write}
                  onCancel={() => setEditing(null)}
                  onSave={(h, w) => {
                    const next = putRule(s.rules, h, w, i);
                    if (!next.ok) return next.error;
                    setEditing(null);
                    void store.saveRules(next.value);
                    return null;
                  }}
                />
              ) : (
                <li className="voc-rule" key={`${r.heard}-${i}`}>
                  <span className="voc-heard">{r.heard}</span>
                  <span className="voc-arrow" aria-hidden="true">
                    →
                  </span>
                  <span className={r.write ? "voc-write" : "voc-write voc-dropped"}>{r.write || "dropped"}</span>
                  <button className="voc-button voc-flat" onClick={() => setEditing(i)}>
                    Edit
                  </button>
                  <button className="voc-icon-button voc-danger" aria-label={`Remove the rule for ${r.heard}`} onClick={() => void store.saveRules(removeAt(s.rules, i))}>
                    ×
                  </button>
                </li>
              ),
            )}
          </ul>
        ) : (
          <div className="voc-empty">No replacements yet.</div>
        )}
      </div>
    </div>
  );
}

function RuleEditor({
  heard: h0,
  write: w0,
  onSave,
  onCancel,
}: {
  heard: string;
  write: string;
  onSave: (heard: string, write: string) => string | null;
  onCancel: () => void;
}) {
  const [heard, setHeard] = useState(h0);
  const [write, setWrite] = useState(w0);
  const [error, setError] = useState<string | null>(null);
  return (
    <li className="voc-rule voc-editing">
      <form
        className="voc-add voc-rule-form"
        onSubmit={(e) => {
          e.preventDefault();
          setError(onSave(heard, write));
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") onCancel();
        }}
      >
        <input className="voc-input" aria-label="When it hears" value={heard} autoFocus onChange={(e) => setHeard(e.target.value)} />
        <span className="voc-arrow" aria-hidden="true">
          →
        </span>
        <input className="voc-input" aria-label="Write instead" value={write} onChange={(e) => setWrite(e.target.value)} />
        <button className="voc-button voc-suggested" type="submit">
          Save
        </button>
        <button className="voc-button" type="button" onClick={onCancel}>
          Cancel
        </button>
      </form>
      {error ? <div className="voc-field-error">{error}</div> : null}
    </li>
  );
}

function Suggestions({ state: s, store }: { state: VocabularyState; store: VocabularyStore }) {
  const list = openSuggestions(s.suggestions, s.rules);
  if (!list.length) return null;
  return (
    <div className="voc-group" data-group="suggestions">
      <h2>Suggested replacements</h2>
      <p className="voc-hint">Your recent dictations often have these where one of your words was probably meant.</p>
      <ul className="voc-card voc-rules">
        {list.map((m) => (
          <li className="voc-rule" key={`${m.word}|${m.heard}`}>
            <div className="voc-suggestion">
              <div>
                <span className="voc-heard">{m.heard}</span>
                <span className="voc-arrow" aria-hidden="true">
                  {" "}
                  →{" "}
                </span>
                <span className="voc-write">{m.word}</span>
              </div>
              <div className="voc-muted">
                {m.times} times{m.example ? ` · “${m.example}”` : ""}
              </div>
            </div>
            <button className="voc-button voc-suggested" onClick={() => void store.acceptSuggestion(m)}>
              Add rule
            </button>
            <button className="voc-button voc-flat" onClick={() => void store.dismissSuggestion(m)}>
              Dismiss
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function OptionsGroup({ state: s, store }: { state: VocabularyState; store: VocabularyStore }) {
  const choices = thresholdChoices(s.threshold);
  return (
    <div className="voc-group" data-group="options">
      <h2>Clean-up</h2>
      <ul className="voc-card voc-options">
        <li className="voc-option">
          <div className="voc-option-text">
            <div className="voc-option-title">Remove filler words</div>
            <div className="voc-muted">Drops “um”, “uh” and the like from what you dictate.</div>
          </div>
          <button
            role="switch"
            aria-checked={s.fillerRemoval}
            aria-label="Remove filler words"
            className={s.fillerRemoval ? "voc-switch voc-on" : "voc-switch"}
            onClick={() => void store.setFillerRemoval(!s.fillerRemoval)}
          >
            <span className="voc-knob" />
          </button>
        </li>
        <li className="voc-option">
          <div className="voc-option-text">
            <div className="voc-option-title">Word correction</div>
            <div className="voc-muted">How far a heard word may differ from one of your words and still be corrected to it.</div>
          </div>
          <select
            className="voc-select"
            aria-label="Word correction"
            value={String(choices.find((c) => Math.abs(c.value - s.threshold) < 1e-9)?.value ?? s.threshold)}
            onChange={(e) => void store.setThreshold(Number(e.target.value))}
          >
            {choices.map((c) => (
              <option key={c.value} value={String(c.value)}>
                {c.label}
              </option>
            ))}
          </select>
        </li>
      </ul>
    </div>
  );
}

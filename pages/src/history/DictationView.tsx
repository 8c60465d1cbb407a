// The Dictation view of the main window: every dictation grouped by day, newest first, with search
// and a filter, and beside the list the selected dictation with its text, its audio and its actions
// (copy, pin, transcribe again, show the audio files, delete). It reaches the history only through
// the history commands and the "history-update-payload" event; the rules and the state live in
// ./logic, the list, the detail and the actions in files of their own.
import { useEffect, useMemo, useReducer, type ReactNode } from "react";
import type { HistoryEntry } from "../bridge/commands";
import { useCommand } from "../bridge/hooks";
import { readDictationKey } from "../app/dictationKey";
import {
  DICTATION_START,
  displayedText,
  groupByDay,
  hasScreenshotMarker,
  dictationReducer,
  matches,
  selectedEntry,
  shortcutHint,
  shouldKeepLoading,
  type Filter,
} from "./logic";
import { useEntryAudio } from "./AudioPlayer";
import { DictationDetail } from "./DictationDetail";
import { DictationList } from "./DictationList";
import { useDictationActions } from "./useDictationActions";
import { useDictationPages } from "./useDictationPages";
import { ConfirmDelete, EmptyState, FirstUse, Menu } from "./parts";
import "./dictation.css";

export function DictationView({ item }: { item: string | null }) {
  const [state, dispatch] = useReducer(dictationReducer, DICTATION_START);
  const { entries, status, hasMore, search, filter, wantedId, stories, notice, retrying, confirming, menu, copied } = state;
  const setSearch = (text: string) => dispatch({ type: "search", text });
  const setFilter = (f: Filter) => dispatch({ type: "filter", filter: f });
  const { load, endRef } = useDictationPages(state, dispatch, item);
  const shown = useMemo(() => entries.filter((e) => matches(e, search, filter)), [entries, search, filter]);
  const groups = useMemo(() => groupByDay(shown), [shown]);
  const selected = selectedEntry(shown, state);
  const audio = useEntryAudio(selected);
  const dictationKey = useCommand(readDictationKey, []).data ?? null;

  useEffect(() => {
    if (retrying && selected && selected.id === retrying.id && selected.transcription_text !== retrying.text)
      dispatch({ type: "retry-ended" });
  }, [selected, retrying]);

  useEffect(() => {
    if (!notice) return;
    const t = window.setTimeout(() => dispatch({ type: "notice", text: null }), 4000);
    return () => window.clearTimeout(t);
  }, [notice]);

  const shotsOf = (e: HistoryEntry) => stories[e.file_name] ?? [];
  const isStory = (e: HistoryEntry) => hasScreenshotMarker(e.transcription_text);

  const { copyEntry, togglePin, remove, retry, actionsFor } = useDictationActions(state, dispatch, selected, audio.gone);

  // Control-C copies the selected dictation when nothing else on the page is selected or focused.
  useEffect(() => {
    const onKey = (ev: globalThis.KeyboardEvent) => {
      if (!(ev.ctrlKey || ev.metaKey) || ev.key.toLowerCase() !== "c" || !selected) return;
      const target = ev.target as HTMLElement | null;
      if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable)) return;
      if ((window.getSelection()?.toString() ?? "") !== "") return;
      if (displayedText(selected.transcription_text) === "") return;
      ev.preventDefault();
      void copyEntry(selected, isStory(selected));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const autoLoading = shouldKeepLoading({ hasMore, loading: false, search, filter, wantedId, loaded: entries });

  let body: ReactNode;
  if (status === "loading" && entries.length === 0) {
    body = <p className="dict-loading">Loading your dictations…</p>;
  } else if (status === "failed") {
    body = (
      <EmptyState
        title="Couldn’t load your dictations"
        body="Nothing was lost. Try again in a moment."
        action={{ label: "Try again", run: () => void load(null) }}
      />
    );
  } else if (entries.length === 0) {
    body = <FirstUse hint={shortcutHint(state.settings)} dictationKey={dictationKey} />;
  } else {
    body = (
      <div className="dict-split">
        <DictationList
          groups={groups}
          shown={shown}
          selected={selected}
          search={search}
          filter={filter}
          autoLoading={autoLoading}
          endRef={endRef}
          shotCount={(e) => shotsOf(e).length}
          onSelect={(id) => dispatch({ type: "select", id })}
          onMenu={(m) => dispatch({ type: "menu", menu: m })}
          onCopy={(e) => void copyEntry(e, false)}
          onClearSearch={() => setSearch("")}
          onShowAll={() => setFilter("all")}
        />
        {selected ? (
          <DictationDetail
            entry={selected}
            search={search}
            shots={shotsOf(selected)}
            audio={audio}
            copied={copied}
            retrying={retrying?.id === selected.id}
            actions={actionsFor(selected)}
            onCopy={() => void copyEntry(selected, isStory(selected), true)}
            onPin={() => void togglePin(selected)}
            onRetry={() => void retry(selected)}
            anyRetry={retrying !== null}
          />
        ) : (
          <div className="dict-detail dict-detail-empty" />
        )}
      </div>
    );
  }

  return (
    <section className="dict-view">
      <header className="dict-header">
        <h1>Dictation</h1>
        <input
          className="dict-search"
          type="search"
          placeholder="Search dictations"
          aria-label="Search dictations"
          value={search}
          onChange={(e) => setSearch(e.currentTarget.value)}
        />
        <label className="dict-filter">
          Show
          <select value={filter} onChange={(e) => setFilter(e.currentTarget.value as Filter)}>
            <option value="all">All</option>
            <option value="shots">With screenshots</option>
            <option value="pinned">Pinned</option>
          </select>
        </label>
      </header>
      {body}
      {notice && (
        <div className="dict-toast" role="status">
          {notice}
        </div>
      )}
      {menu && (
        <Menu
          at={{ x: menu.x, y: menu.y }}
          items={(() => {
            const e = entries.find((x) => x.id === menu.id);
            return e ? actionsFor(e) : [];
          })()}
          onClose={() => dispatch({ type: "menu", menu: null })}
        />
      )}
      {confirming !== null && (
        <ConfirmDelete
          onCancel={() => dispatch({ type: "confirm", id: null })}
          onConfirm={() => {
            const id = confirming;
            dispatch({ type: "confirm", id: null });
            void remove(id);
          }}
        />
      )}
    </section>
  );
}

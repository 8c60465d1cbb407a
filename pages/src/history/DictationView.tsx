// The Dictation view of the main window: every dictation grouped by day, newest first, with search
// and a filter, and beside the list the selected dictation with its text, its audio and its actions
// (copy, pin, transcribe again, show the audio files, delete). It reaches the history only through
// the history commands and the "history-update-payload" event; the rules and the state live in
// ./logic, the list, the detail and the actions in files of their own.
import { useCallback, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";
import { commands, events, type HistoryEntry } from "../bridge/commands";
import { useCommand, useEvent } from "../bridge/hooks";
import { dataOf } from "../bridge/invoke";
import { errorText } from "../app/text";
import {
  DICTATION_START,
  PAGE_SIZE,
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
import { ConfirmDelete, EmptyState, FirstUse, Menu } from "./parts";
import "./dictation.css";

export function DictationView({ item }: { item: string | null }) {
  const [state, dispatch] = useReducer(dictationReducer, DICTATION_START);
  const { entries, status, hasMore, loading, search, filter, wantedId, stories, notice, retrying, confirming, menu, copied } = state;
  const loadingRef = useRef(false);
  const askedStories = useRef(new Set<string>());
  const setSearch = (text: string) => dispatch({ type: "search", text });
  const setFilter = (f: Filter) => dispatch({ type: "filter", filter: f });
  const endRef = useRef<HTMLDivElement>(null);

  const load = useCallback(async (cursor: number | null) => {
    if (loadingRef.current) return;
    loadingRef.current = true;
    dispatch({ type: "loading", on: true });
    try {
      const r = await commands.getHistoryEntries(cursor, PAGE_SIZE);
      if (r.status !== "ok") throw new Error(r.error);
      dispatch({ type: "page", first: cursor === null, entries: r.data.entries, hasMore: r.data.has_more });
    } catch {
      dispatch({ type: "page-failed", first: cursor === null });
    } finally {
      loadingRef.current = false;
      dispatch({ type: "loading", on: false });
    }
  }, []);

  const loadMore = useCallback(() => {
    const last = entries[entries.length - 1];
    if (hasMore && last) void load(last.id);
  }, [entries, hasMore, load]);

  useEffect(() => {
    void load(null);
  }, [load]);
  const settings = useCommand(
    () =>
      dataOf(commands.getAppSettings()).catch((e: unknown) => {
        console.error("Could not read the settings:", errorText(e));
        throw e;
      }),
    [],
  ).data;
  useEffect(() => {
    if (settings) dispatch({ type: "settings", settings });
  }, [settings]);

  useEvent(events.historyUpdatePayload, (payload) => dispatch({ type: "history", payload }));

  // A route with an item opens that dictation: search and filter are cleared, pages load until it is in.
  useEffect(() => {
    const id = item !== null && /^\d+$/.test(item) ? Number(item) : null;
    if (id === null) return;
    dispatch({ type: "open", id });
  }, [item]);

  useEffect(() => {
    if (shouldKeepLoading({ hasMore, loading, search, filter, wantedId, loaded: entries })) loadMore();
  }, [hasMore, loading, search, filter, wantedId, entries, loadMore]);

  useEffect(() => {
    const end = endRef.current;
    if (!end || !hasMore) return;
    const seen = new IntersectionObserver((items) => {
      if (items.some((i) => i.isIntersecting)) loadMore();
    });
    seen.observe(end);
    return () => seen.disconnect();
  }, [hasMore, loadMore]);

  // Stories of dictations with screenshot markers, each file asked once while the view lives.
  useEffect(() => {
    const names = entries
      .filter((e) => hasScreenshotMarker(e.transcription_text) && !askedStories.current.has(e.file_name))
      .map((e) => e.file_name);
    if (names.length === 0) return;
    names.forEach((n) => askedStories.current.add(n));
    commands
      .getStories(names)
      .then((found) => dispatch({ type: "stories", found }))
      .catch(() => {});
  }, [entries]);

  const shown = useMemo(() => entries.filter((e) => matches(e, search, filter)), [entries, search, filter]);
  const groups = useMemo(() => groupByDay(shown), [shown]);
  const selected = selectedEntry(shown, state);
  const audio = useEntryAudio(selected);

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
    body = <FirstUse hint={shortcutHint(state.settings)} />;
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

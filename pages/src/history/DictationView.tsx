// The Dictation view of the main window: every dictation grouped by day, newest first, with search
// and a filter, and beside the list the selected dictation with its text, its audio and its actions
// (copy, pin, transcribe again, show the audio files, delete). It reaches the history only through
// the history commands and the "history-update-payload" event; the rules live in ./logic.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { commands, events, type AppSettings, type HistoryEntry } from "../bridge/commands";
import { useEvent } from "../bridge/hooks";
import { copyText, errorText } from "../app/text";
import {
  DICTATION_START,
  PAGE_SIZE,
  countText,
  dayAndTime,
  displayedText,
  excerpt,
  groupByDay,
  hasScreenshotMarker,
  highlightParts,
  dictationReducer,
  matches,
  selectedEntry,
  shouldKeepLoading,
  textWithScreenshots,
  timeOfDay,
  wordCount,
  type Filter,
  type StoryShotView,
} from "./logic";
import { AudioPlayer, useEntryAudio, type AudioState } from "./AudioPlayer";
import { ConfirmDelete, EmptyState, Keys, Menu, PinIcon, type MenuItem } from "./parts";
import "./dictation.css";

function Highlighted({ text, search }: { text: string; search: string }) {
  return (
    <>
      {highlightParts(text, search).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

// ---------------------------------------------------------------------------------------------
// The view

export function DictationView({ item }: { item: string | null }) {
  const [state, dispatch] = useReducer(dictationReducer, DICTATION_START);
  const { entries, status, hasMore, loading, search, filter, wantedId, stories, notice, retrying, confirming, menu } = state;
  const loadingRef = useRef(false);
  const askedStories = useRef(new Set<string>());
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [copied, setCopied] = useState(false);
  const setSearch = (text: string) => dispatch({ type: "search", text });
  const setFilter = (f: Filter) => dispatch({ type: "filter", filter: f });
  const select = (id: number) => dispatch({ type: "select", id });
  const listRef = useRef<HTMLDivElement>(null);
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
    commands
      .getAppSettings()
      .then((r) => {
        if (r.status === "ok") setSettings(r.data);
        else console.error("Could not read the settings:", r.error);
      })
      .catch((e: unknown) => console.error("Could not read the settings:", errorText(e)));
  }, [load]);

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

  const copyEntry = async (e: HistoryEntry, withShots: boolean) => {
    try {
      await copyText(withShots ? textWithScreenshots(e.transcription_text, shotsOf(e)) : displayedText(e.transcription_text));
      setCopied(true);
      window.setTimeout(() => setCopied(false), 1600);
    } catch {
      dispatch({ type: "notice", text: "Couldn’t copy. Try again." });
    }
  };

  const togglePin = async (e: HistoryEntry) => {
    dispatch({ type: "pin", id: e.id });
    try {
      const r = await commands.toggleHistoryEntrySaved(e.id);
      if (r.status !== "ok") throw new Error(r.error);
    } catch {
      dispatch({ type: "pin", id: e.id });
    }
  };

  const remove = async (id: number) => {
    const before = entries;
    dispatch({ type: "removed", id });
    try {
      const r = await commands.deleteHistoryEntry(id);
      if (r.status !== "ok") throw new Error(r.error);
    } catch {
      dispatch({ type: "remove-failed", before, id });
    }
  };

  const retry = async (e: HistoryEntry) => {
    dispatch({ type: "retry", id: e.id, text: e.transcription_text });
    try {
      const r = await commands.cloudRetry(e.id);
      if (r.status !== "ok") throw new Error(r.error);
      // The new text came with the "updated" event; a retry that heard the same words ends here too.
      dispatch({ type: "retry-ended" });
    } catch (err) {
      dispatch({ type: "retry-ended", notice: "Couldn’t transcribe it. Try again." });
      console.error("Transcribing again failed:", errorText(err));
    }
  };

  const copyShots = async (e: HistoryEntry) => {
    const r = await commands.copyStoryImages(e.file_name).catch(() => null);
    dispatch({ type: "notice", text: r && r.status === "ok" ? "Screenshots copied" : "Couldn’t copy the screenshots. Try again." });
  };

  const actionsFor = (e: HistoryEntry): MenuItem[] => {
    const text = displayedText(e.transcription_text);
    const items: MenuItem[] = [
      { label: isStory(e) ? "Copy with screenshots" : "Copy", disabled: text === "", run: () => void copyEntry(e, isStory(e)) },
    ];
    if (isStory(e)) items.push({ label: "Copy text", disabled: text === "", run: () => void copyEntry(e, false) });
    items.push({ label: e.saved ? "Unpin" : "Pin", run: () => void togglePin(e) });
    if (isStory(e) && text !== "") items.push({ label: "Copy screenshots", run: () => void copyShots(e) });
    if (!isStory(e))
      items.push({
        label: "Transcribe again",
        disabled: retrying !== null || (selected?.id === e.id && audio.gone),
        run: () => void retry(e),
      });
    items.push({ label: "Show the audio files", run: () => void commands.openRecordingsFolder().catch(() => {}) });
    items.push({ label: "Delete…", danger: true, run: () => dispatch({ type: "confirm", id: e.id }) });
    return items;
  };

  const onListKey = (ev: KeyboardEvent<HTMLDivElement>) => {
    if (shown.length === 0) return;
    const i = Math.max(0, shown.findIndex((e) => e.id === selected?.id));
    let next: number | null = null;
    if (ev.key === "ArrowDown") next = Math.min(shown.length - 1, i + 1);
    if (ev.key === "ArrowUp") next = Math.max(0, i - 1);
    if (ev.key === "Home") next = 0;
    if (ev.key === "End") next = shown.length - 1;
    if (next === null) return;
    ev.preventDefault();
    const id = shown[next].id;
    select(id);
    listRef.current?.querySelector<HTMLElement>(`[data-id="${id}"]`)?.scrollIntoView({ block: "nearest" });
  };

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

  const binding = settings?.bindings?.["transcribe"]?.current_binding ?? "";
  const holdForm = settings?.shortcut_activation !== "toggle";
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
    body = (
      <EmptyState
        title="Your dictations will live here"
        body={
          <>
            <p>Everything you say is kept with its audio, so you can copy it again or hear it back.</p>
            {settings && (
            <p>
              {binding === "" ? (
                "Choose a dictation shortcut in Settings to start."
              ) : (
                <>
                  {holdForm ? "Hold " : "Press "}
                  <Keys binding={binding} /> and speak
                </>
              )}
            </p>
            )}
          </>
        }
      />
    );
  } else {
    let listEnd: ReactNode = null;
    if (shown.length === 0 && !autoLoading) {
      listEnd =
        search.trim() !== "" ? (
          <EmptyState
            title={`Nothing matches “${search.trim()}”`}
            body="Check the spelling, or clear the search to see everything."
            action={{ label: "Clear search", run: () => setSearch("") }}
          />
        ) : filter === "shots" ? (
          <EmptyState
            title="No dictations with screenshots"
            body="While you dictate, press the screenshot shortcut to add a screenshot where you are talking."
            action={{ label: "Show all", run: () => setFilter("all") }}
          />
        ) : (
          <EmptyState
            title="Nothing pinned"
            body="Pin a dictation to keep it from being cleared automatically."
            action={{ label: "Show all", run: () => setFilter("all") }}
          />
        );
    }
    body = (
      <div className="dict-split">
        <div className="dict-list" role="listbox" aria-label="Dictations" tabIndex={0} ref={listRef} onKeyDown={onListKey}>
          {groups.map((g) => (
            <section key={g.heading + g.entries[0].id} className="dict-day">
              <h3>{g.heading}</h3>
              {g.entries.map((e) => {
                const text = displayedText(e.transcription_text);
                const shots = shotsOf(e).length;
                return (
                  <div
                    key={e.id}
                    data-id={e.id}
                    role="option"
                    aria-selected={e.id === selected?.id}
                    className={e.id === selected?.id ? "dict-row selected" : "dict-row"}
                    onClick={() => select(e.id)}
                    onContextMenu={(ev) => {
                      ev.preventDefault();
                      dispatch({ type: "menu", menu: { id: e.id, x: ev.clientX, y: ev.clientY } });
                    }}
                  >
                    <div className={text === "" ? "dict-excerpt empty" : "dict-excerpt"}>
                      {text === "" ? "Could not be transcribed" : <Highlighted text={excerpt(text, search)} search={search} />}
                    </div>
                    <div className="dict-meta">
                      <span title={dayAndTime(e.timestamp)}>{timeOfDay(e.timestamp)}</span>
                      {text !== "" && <span>{countText(wordCount(text), "word", "words")}</span>}
                      {shots > 0 && <span>{countText(shots, "screenshot", "screenshots")}</span>}
                      {e.saved && (
                        <span className="dict-pin-mark">
                          <PinIcon /> Pinned
                        </span>
                      )}
                    </div>
                    <button
                      className="dict-row-copy"
                      disabled={text === ""}
                      onClick={(ev) => {
                        ev.stopPropagation();
                        void copyEntry(e, false);
                      }}
                    >
                      Copy
                    </button>
                  </div>
                );
              })}
            </section>
          ))}
          {listEnd}
          {autoLoading && <p className="dict-more">Looking through the rest of your dictations…</p>}
          <div ref={endRef} className="dict-end" />
        </div>
        {selected ? (
          <Detail
            entry={selected}
            search={search}
            shots={shotsOf(selected)}
            audio={audio}
            copied={copied}
            retrying={retrying?.id === selected.id}
            actions={actionsFor(selected)}
            onCopy={() => void copyEntry(selected, isStory(selected))}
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

function Detail(props: {
  entry: HistoryEntry;
  search: string;
  shots: StoryShotView[];
  audio: AudioState;
  copied: boolean;
  retrying: boolean;
  anyRetry: boolean;
  actions: MenuItem[];
  onCopy: () => void;
  onPin: () => void;
  onRetry: () => void;
}) {
  const { entry, search, shots, audio } = props;
  const [more, setMore] = useState<{ x: number; y: number; flipAt: number } | null>(null);
  const [broken, setBroken] = useState<Set<number>>(new Set());
  const text = displayedText(entry.transcription_text);
  const story = hasScreenshotMarker(entry.transcription_text);
  let heading = dayAndTime(entry.timestamp);
  if (text !== "") heading += " · " + countText(wordCount(text), "word", "words");
  if (shots.length > 0) heading += " · " + countText(shots.length, "screenshot", "screenshots");
  const menuItems = props.actions.filter((a) => a.label !== "Copy" && a.label !== "Copy with screenshots" && a.label !== "Pin" && a.label !== "Unpin");
  return (
    <article className="dict-detail" aria-label="Selected dictation">
      <h2 className="dict-detail-heading">{heading}</h2>
      <div className="dict-text">
        {props.retrying ? (
          <p className="dict-working">Transcribing…</p>
        ) : text !== "" ? (
          <p>
            <Highlighted text={text} search={search} />
          </p>
        ) : (
          <div className="dict-untranscribed">
            <p className="dict-untranscribed-title">This dictation could not be transcribed</p>
            <p>
              {story
                ? "The audio is still here. A dictation with screenshots can’t be transcribed again without losing where they go."
                : "The audio is still here, so you can try again."}
            </p>
            {!story && !audio.gone && (
              <button className="dict-primary" disabled={props.anyRetry} onClick={props.onRetry}>
                Transcribe again
              </button>
            )}
          </div>
        )}
      </div>
      <AudioPlayer audio={audio} />
      {shots.length > 0 && (
        <div className="dict-shots">
          {shots.map((s) =>
            broken.has(s.n) ? (
              <span key={s.n} className="dict-shot-gone">
                Screenshot {s.n} is no longer kept
              </span>
            ) : (
              <img
                key={s.n}
                src={s.thumb ?? s.image}
                alt={`Screenshot ${s.n}`}
                title={`Show screenshot ${s.n} larger`}
                onError={() => setBroken((b) => new Set(b).add(s.n))}
              />
            ),
          )}
        </div>
      )}
      <div className="dict-actions">
        <button className="dict-primary" disabled={text === ""} onClick={props.onCopy} title="Ctrl+C">
          {props.copied ? "Copied" : story ? "Copy with screenshots" : "Copy"}
        </button>
        <button
          className={entry.saved ? "dict-pin pressed" : "dict-pin"}
          aria-pressed={entry.saved}
          aria-label={entry.saved ? "Unpin" : "Pin, so it is never cleared automatically"}
          title={entry.saved ? "Unpin" : "Pin, so it is never cleared automatically"}
          onClick={props.onPin}
        >
          <PinIcon /> {entry.saved ? "Pinned" : "Pin"}
        </button>
        <button
          className="dict-more-button"
          aria-label="More actions"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            setMore({ x: r.left, y: r.bottom + 4, flipAt: r.top });
          }}
        >
          ⋯
        </button>
      </div>
      {more && <Menu at={more} items={menuItems} onClose={() => setMore(null)} />}
    </article>
  );
}

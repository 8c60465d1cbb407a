// The list of the Dictation view: the dictations shown, grouped by day, with the keys that move the
// selection, what to say when nothing matches the search or filter, and the mark that loads more.
import { useRef, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import type { HistoryEntry } from "../bridge/commands";
import { countText, dayAndTime, displayedText, excerpt, timeOfDay, wordCount, type DayGroup, type Filter } from "./logic";
import { EmptyState, Highlighted, PinIcon } from "./parts";
import { useCommand } from "../bridge/hooks";
import { readCaptureKeys } from "../app/dictationKey";

export function DictationList(props: {
  groups: DayGroup[];
  shown: HistoryEntry[];
  selected: HistoryEntry | null;
  search: string;
  filter: Filter;
  autoLoading: boolean;
  endRef: RefObject<HTMLDivElement | null>;
  shotCount: (e: HistoryEntry) => number;
  onSelect: (id: number) => void;
  onMenu: (menu: { id: number; x: number; y: number }) => void;
  onCopy: (e: HistoryEntry) => void;
  onClearSearch: () => void;
  onShowAll: () => void;
}) {
  const { groups, shown, selected, search } = props;
  const listRef = useRef<HTMLDivElement>(null);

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
    props.onSelect(id);
    listRef.current?.querySelector<HTMLElement>(`[data-id="${id}"]`)?.scrollIntoView({ block: "nearest" });
  };

  return (
    <div className="dict-list" role="listbox" aria-label="Dictations" tabIndex={0} ref={listRef} onKeyDown={onListKey}>
      {groups.map((g) => (
        <section key={g.heading + g.entries[0].id} className="dict-day">
          <h3>{g.heading}</h3>
          {g.entries.map((e) => (
            <DictationRow
              key={e.id}
              entry={e}
              search={search}
              selected={e.id === selected?.id}
              shots={props.shotCount(e)}
              onSelect={() => props.onSelect(e.id)}
              onMenu={(x, y) => props.onMenu({ id: e.id, x, y })}
              onCopy={() => props.onCopy(e)}
            />
          ))}
        </section>
      ))}
      {shown.length === 0 && !props.autoLoading && (
        <NoMatches search={search} filter={props.filter} onClearSearch={props.onClearSearch} onShowAll={props.onShowAll} />
      )}
      {props.autoLoading && <p className="dict-more">Looking through the rest of your dictations…</p>}
      <div ref={props.endRef} className="dict-end" />
    </div>
  );
}

function DictationRow(props: {
  entry: HistoryEntry;
  search: string;
  selected: boolean;
  shots: number;
  onSelect: () => void;
  onMenu: (x: number, y: number) => void;
  onCopy: () => void;
}) {
  const { entry: e, search, shots } = props;
  const text = displayedText(e.transcription_text);
  return (
    <div
      data-id={e.id}
      role="option"
      aria-selected={props.selected}
      className={props.selected ? "dict-row selected" : "dict-row"}
      onClick={props.onSelect}
      onContextMenu={(ev) => {
        ev.preventDefault();
        props.onMenu(ev.clientX, ev.clientY);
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
          props.onCopy();
        }}
      >
        Copy
      </button>
    </div>
  );
}

// Nothing shown although dictations are kept: the search or the filter hides them.
function NoMatches(props: { search: string; filter: Filter; onClearSearch: () => void; onShowAll: () => void }): ReactNode {
  const noKeys = useCommand(readCaptureKeys, []).data?.reach === "unavailable";
  if (props.search.trim() !== "")
    return (
      <EmptyState
        title={`Nothing matches “${props.search.trim()}”`}
        body="Check the spelling, or clear the search to see everything."
        action={{ label: "Clear search", run: props.onClearSearch }}
      />
    );
  if (props.filter === "shots")
    return (
      <EmptyState
        title="No dictations with screenshots"
        body={
          noKeys
            ? "This desktop doesn’t let Pravik hear the screenshot shortcut, so a dictation here gets no screenshots."
            : "While you dictate, press the screenshot shortcut to add a screenshot where you are talking."
        }
        action={{ label: "Show all", run: props.onShowAll }}
      />
    );
  return (
    <EmptyState
      title="Nothing pinned"
      body="Pin a dictation to keep it from being cleared automatically."
      action={{ label: "Show all", run: props.onShowAll }}
    />
  );
}

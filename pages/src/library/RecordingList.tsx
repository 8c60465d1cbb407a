// The list of the Recordings view: the recordings shown, grouped by day, each with its picture, title
// and notes (or the transcript line the search found), the keys that move the selection, and what
// to say when nothing matches the search.
import type { KeyboardEvent } from "react";
import { clock, fileUrl, groupByDay, highlightParts, recordingNotes, recordingTitle, type RecordingMatch } from "./logic";

export function Highlighted({ text, search }: { text: string; search: string }) {
  return (
    <>
      {highlightParts(text, search).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

export function RecordingList(props: {
  shown: RecordingMatch[];
  selected: string | null;
  search: string;
  onSelect: (path: string) => void;
  onClearSearch: () => void;
}) {
  const { shown, selected, search } = props;

  const onListKey = (e: KeyboardEvent) => {
    const paths = shown.map((m) => m.item.path);
    const i = selected ? paths.indexOf(selected) : -1;
    let to = -1;
    if (e.key === "ArrowDown") to = Math.min(paths.length - 1, i + 1);
    else if (e.key === "ArrowUp") to = Math.max(0, i - 1);
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = paths.length - 1;
    if (to >= 0 && paths[to]) {
      e.preventDefault();
      props.onSelect(paths[to]);
    }
  };

  return (
    <div className="lib-list" tabIndex={0} onKeyDown={onListKey} aria-label="Recordings">
      {shown.length === 0 ? (
        <div className="lib-empty small">
          <h2>Nothing matches “{search.trim()}”</h2>
          <p>Search looks at names and at what was said. Check the spelling, or clear the search.</p>
          <button onClick={props.onClearSearch}>Clear search</button>
        </div>
      ) : (
        groupByDay(shown, (m) => m.item.recordedAtMs).map((g) => (
          <div key={g.day} className="lib-day">
            <h3>{g.day}</h3>
            {g.items.map(({ item, snippet }) => (
              <button key={item.path} className={item.path === selected ? "lib-row selected" : "lib-row"} onClick={() => props.onSelect(item.path)}>
                {item.picture ? <img className="lib-thumb" src={fileUrl(item.picture)} alt="" /> : <span className="lib-thumb blank">{clock(item.seconds)}</span>}
                <span className="lib-row-text">
                  <span className="lib-title">
                    <Highlighted text={recordingTitle(item)} search={search} />
                  </span>
                  <span className="lib-notes">
                    <Highlighted text={snippet ?? (recordingNotes(item) || clock(item.seconds))} search={search} />
                  </span>
                </span>
              </button>
            ))}
          </div>
        ))
      )}
    </div>
  );
}

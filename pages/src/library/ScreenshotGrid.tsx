// The Screenshots view's grid: the shown screenshots as tiles grouped by day, moved through with the
// arrow keys, Home and End; Enter or Ctrl+C copies the selected one and Space shows it large. With
// nothing shown it says why (no pinned one, or nothing matches the search) and offers the way back.
import { useRef, type KeyboardEvent } from "react";
import type { Screenshot } from "../bridge/commands";
import { fileUrl, groupByDay, timeOfDay } from "./logic";
import { tileAfterKey, type ScreenshotFilter, type ScreenshotsAction } from "./screenshots";

export interface GridProps {
  shown: Screenshot[];
  current: Screenshot | null;
  gone: Set<string>;
  large: boolean;
  search: string;
  filter: ScreenshotFilter;
  dispatch: (a: ScreenshotsAction) => void;
  onCopy: (s: Screenshot) => void;
}

function centre(el: HTMLElement) {
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}

export function ScreenshotGrid({ shown, current, gone, large, search, filter, dispatch, onCopy }: GridProps) {
  const grid = useRef<HTMLDivElement>(null);

  const onKey = (e: KeyboardEvent) => {
    const el = grid.current;
    if (!el || shown.length === 0) return;
    if (large && e.key === " ") {
      e.preventDefault();
      dispatch({ type: "large", open: false });
      return;
    }
    const copyKey = (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "c" && !window.getSelection()?.toString();
    if ((e.key === "Enter" || copyKey) && current) {
      e.preventDefault();
      onCopy(current);
      return;
    }
    if (e.key === " ") {
      e.preventDefault();
      dispatch({ type: "large", open: true });
      return;
    }
    const at = Math.max(0, shown.findIndex((s) => s.path === current?.path));
    const to = tileAfterKey(e.key, at, shown.length, () => Array.from(el.querySelectorAll<HTMLElement>("[data-path]")).map(centre));
    if (to >= 0) {
      e.preventDefault();
      dispatch({ type: "select", path: shown[to].path });
    }
  };

  return (
    <div className="lib-grid-wrap" tabIndex={0} onKeyDown={onKey} ref={grid} aria-label="Screenshots">
      {shown.length === 0 ? (
        filter === "pinned" && search.trim() === "" ? (
          <div className="lib-empty small">
            <h2>No pinned screenshots</h2>
            <p>Pin one and it stays until you unpin it.</p>
            <button onClick={() => dispatch({ type: "filter", filter: "all" })}>Show all</button>
          </div>
        ) : (
          <div className="lib-empty small">
            <h2>Nothing matches “{search.trim()}”</h2>
            <p>Search looks at the words inside screenshots you copied, and at what you said while taking one.</p>
            <button onClick={() => dispatch({ type: "search", text: "" })}>Clear search</button>
          </div>
        )
      ) : (
        groupByDay(shown, (s) => s.capturedAtMs).map((g) => (
          <div key={g.day} className="lib-day">
            <h3>{g.day}</h3>
            <div className="lib-grid">
              {g.items.map((s) => (
                <button
                  key={s.path}
                  data-path={s.path}
                  className={s.path === current?.path ? "lib-tile selected" : "lib-tile"}
                  aria-label={`Screenshot, ${new Date(s.capturedAtMs).toLocaleDateString(undefined, { dateStyle: "long" })} ${timeOfDay(s.capturedAtMs)}`}
                  onClick={() => dispatch({ type: "select", path: s.path })}
                  onDoubleClick={() => dispatch({ type: "large", open: true })}
                >
                  {gone.has(s.path) ? <span className="lib-tile-gone">File missing</span> : <img src={fileUrl(s.thumb)} alt="" loading="lazy" />}
                  <span className="lib-tile-time">
                    {timeOfDay(s.capturedAtMs)}
                    {s.pinned && <span className="lib-pin"> · Pinned</span>}
                  </span>
                </button>
              ))}
            </div>
          </div>
        ))
      )}
    </div>
  );
}

// The Screenshots view of the main window: every screenshot (of dictations and of the clipboard
// history) as a grid grouped by day, newest first, with a search box and a filter, and beside it the
// selected one with its information, what was said around it, and its actions (copy, edit, save,
// save as, pin, show in the folder, copy the path, delete). The state is ./screenshots' reducer,
// the work with the native side ./useScreenshots, the grid and the pane files of their own.
import { useEffect, useMemo, useReducer } from "react";
import { commands, type Screenshot } from "../bridge/commands";
import { fileUrl } from "./logic";
import { ScreenshotGrid } from "./ScreenshotGrid";
import { ScreenshotPane } from "./ScreenshotPane";
import { screenshotsReducer, screenshotsStart, selectedScreenshot, shownScreenshots, type ScreenshotsAction } from "./screenshots";
import { useScreenshotActions, useScreenshotList } from "./useScreenshots";
import "./library.css";

// The selected screenshot large over the view: Space, Escape or a click closes it, the arrows step.
function LargeView({ current, shown, dispatch }: { current: Screenshot; shown: Screenshot[]; dispatch: (a: ScreenshotsAction) => void }) {
  return (
    <div
      className="lib-large"
      role="dialog"
      aria-label="Large view"
      tabIndex={-1}
      onClick={() => dispatch({ type: "large", open: false })}
      onKeyDown={(e) => {
        const i = shown.findIndex((s) => s.path === current.path);
        if (e.key === " " || e.key === "Escape") dispatch({ type: "large", open: false });
        else if (e.key === "ArrowRight" && shown[i + 1]) dispatch({ type: "select", path: shown[i + 1].path });
        else if (e.key === "ArrowLeft" && i > 0) dispatch({ type: "select", path: shown[i - 1].path });
      }}
      ref={(el) => el?.focus()}
    >
      <img src={fileUrl(current.path)} alt="Screenshot, larger" />
    </div>
  );
}

function NoScreenshots({ clipboardOff }: { clipboardOff: boolean }) {
  return (
    <div className="lib-empty">
      <h2>Your screenshots will live here</h2>
      <p>Every screenshot is kept, with the words in it searchable, so you can find it and copy it again.</p>
      <button className="primary" onClick={() => void commands.captureStart("screenshot")}>
        Take a screenshot
      </button>
      {clipboardOff && (
        <p className="lib-hint">
          Screenshots you take while dictating show up here. One you copy with the screenshot key is kept in your clipboard history, which is turned off.
        </p>
      )}
    </div>
  );
}

export function ScreenshotsView({ item: routed, onOpenDictation }: { item: string | null; onOpenDictation?: (entryId: number) => void }) {
  const [state, dispatch] = useReducer(screenshotsReducer, routed, screenshotsStart);
  const { failed, reload, clipboardOff } = useScreenshotList(dispatch);
  const actions = useScreenshotActions(dispatch);
  const { list, search, filter, large } = state;

  useEffect(() => {
    if (routed) dispatch({ type: "route", path: routed });
  }, [routed]);

  const shown = useMemo(() => shownScreenshots(state), [state]);
  const current = selectedScreenshot(state);
  // Nothing selected, or the selected one left the list: the first shown one is.
  const fallback = list !== null && !current && shown.length > 0 ? shown[0].path : null;
  useEffect(() => {
    if (fallback) dispatch({ type: "select", path: fallback });
  }, [fallback]);

  if (failed && !list)
    return (
      <section className="lib-view">
        <h1>Screenshots</h1>
        <div className="lib-empty" role="alert">
          <h2>Couldn’t load your screenshots</h2>
          <p>Your files are untouched. Try again in a moment.</p>
          <button onClick={reload}>Try again</button>
        </div>
      </section>
    );

  return (
    <section className="lib-view">
      <div className="lib-header">
        <h1>Screenshots</h1>
        <input
          className="lib-search"
          type="search"
          placeholder="Search screenshots"
          aria-label="Search screenshots"
          value={search}
          onChange={(e) => dispatch({ type: "search", text: e.target.value })}
        />
        <label className="lib-filter">
          Show
          <select value={filter} onChange={(e) => dispatch({ type: "filter", filter: e.target.value === "pinned" ? "pinned" : "all" })}>
            <option value="all">All</option>
            <option value="pinned">Pinned</option>
          </select>
        </label>
      </div>
      {!list ? (
        <p className="lib-dim">Loading…</p>
      ) : list.length === 0 ? (
        <NoScreenshots clipboardOff={clipboardOff} />
      ) : (
        <div className="lib-split">
          <ScreenshotGrid
            shown={shown}
            current={current}
            gone={state.gone}
            large={large}
            search={search}
            filter={filter}
            dispatch={dispatch}
            onCopy={(s) => void actions.copy(s)}
          />
          <div className="lib-pane" aria-label="Selected screenshot">
            {current && <ScreenshotPane current={current} state={state} shown={shown} actions={actions} dispatch={dispatch} onOpenDictation={onOpenDictation} />}
          </div>
        </div>
      )}
      {large && current && <LargeView current={current} shown={shown} dispatch={dispatch} />}
    </section>
  );
}

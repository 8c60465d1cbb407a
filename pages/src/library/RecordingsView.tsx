// The Recordings view of the main window: every screen recording grouped by day, newest first, with
// a search box, and beside the list the selected recording with its player, its transcript (a time
// plays from there), its exports, its information and its actions (copy, edit, save, show in the
// folder, open, delete, transcribe). It works only through the library's commands and events; the
// rules and the state live in ./logic, the list, the pane and the actions in files of their own.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { commands, type RecordingsList } from "../bridge/commands";
import { useCommand, useEvent, useEvents } from "../bridge/hooks";
import { markJob, NO_MARKS, recordingsReducer, recordingsStart, searchRecordings, type JobEvent, type JobMarks } from "./logic";
import { RecordingOptions } from "./RecordingOptions";
import { RecordingList } from "./RecordingList";
import { paneKeys, RecordingPane } from "./RecordingPane";
import { useRecordingActions } from "./useRecordingActions";
import "./library.css";

async function readRecordings(): Promise<RecordingsList> {
  try {
    const r = await commands.recordingsList();
    if (r.status === "error") throw new Error(r.error);
    return r.data;
  } catch (e) {
    console.error("Could not list the recordings:", e);
    throw e;
  }
}

// Process-wide, fed by events: guides and transcripts being written, transcripts that failed; and
// the recording last selected, shown again when the view comes back.
let jobMarks: JobMarks = NO_MARKS;
let lastSelected: string | null = null;

export function RecordingsView({ item: routed }: { item: string | null }) {
  const [state, dispatch] = useReducer(recordingsReducer, routed ?? lastSelected, recordingsStart);
  const { list, status, search, selected, previewing, goneNote } = state;
  const listText = useRef("");
  const setPosition = useCallback((seconds: number) => dispatch({ type: "position", seconds }), []);
  const [marks, setMarks] = useState(jobMarks);
  const mark = useCallback((e: JobEvent) => {
    jobMarks = markJob(jobMarks, e);
    setMarks(jobMarks);
  }, []);
  const routedPath = useRef(routed);

  // Each answer is kept as text, so an unchanged list is not drawn again.
  const { data: listed, error: listError, reload: load } = useCommand(readRecordings, []);
  useEffect(() => {
    if (listed === undefined) return;
    const text = JSON.stringify(listed);
    const changed = text !== listText.current;
    listText.current = text;
    dispatch({ type: "listed", list: changed ? listed : undefined });
  }, [listed]);
  useEffect(() => {
    if (listError !== undefined) dispatch({ type: "list-failed" });
  }, [listError]);

  useEffect(() => {
    const onFocus = () => void load();
    const onVisible = () => document.visibilityState === "visible" && void load();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [load]);
  const job = (kind: "guide" | "transcript") => (e: { path?: unknown; state?: unknown } | null) => {
    if (typeof e?.path === "string") mark({ kind, path: e.path, state: String(e.state) });
    void load();
  };
  useEvent("video-guide", job("guide"));
  useEvent("video-transcript", job("transcript"));
  useEvents(["video-card-open", "video-still"], () => void load());

  useEffect(() => {
    if (routed) {
      routedPath.current = routed;
      dispatch({ type: "route", path: routed });
    }
  }, [routed]);

  const items = useMemo(() => list?.items ?? [], [list]);
  const shown = useMemo(() => searchRecordings(items, search), [items, search]);
  const current = items.find((i) => i.path === selected) ?? null;

  // The selection follows the list: a recording that left it gives way to the first shown one,
  // unless it was routed to or an action found it gone.
  useEffect(() => {
    if (status !== "ready") return;
    if (selected && items.some((i) => i.path === selected)) {
      lastSelected = selected;
      return;
    }
    if (selected && (selected === routedPath.current || goneNote)) {
      dispatch({ type: "gone" });
      return;
    }
    dispatch({ type: "select", path: shown[0]?.item.path ?? null });
  }, [items, shown, selected, status, goneNote]);

  useEffect(() => {
    dispatch({ type: "selection-shown" });
  }, [selected]);

  const previewed = current?.exports.find((e) => e.path === previewing) ?? null;
  const actions = useRecordingActions({ state, dispatch, current, previewed, shown, load, listText: () => listText.current, mark });

  if (status === "failed" && !list)
    return (
      <section className="lib-view">
        <h1>Recordings</h1>
        <div className="lib-empty" role="alert">
          <h2>Couldn’t load your recordings</h2>
          <p>Your files are untouched. Try again in a moment.</p>
          <button onClick={() => void load()}>Try again</button>
        </div>
      </section>
    );

  return (
    <section className="lib-view">
      <div className="lib-header">
        <h1>Recordings</h1>
        <input className="lib-search" type="search" placeholder="Search recordings" aria-label="Search recordings" value={search} onChange={(e) => dispatch({ type: "search", text: e.target.value })} />
        {list?.supported && (
          <button className="primary lib-record" onClick={() => void actions.record()}>
            Record the screen
          </button>
        )}
      </div>
      {list?.supported && <RecordingOptions onChanged={() => void load()} />}
      {list && !list.supported && <p className="lib-hint">Recording needs the screen recorder program, which is not installed.</p>}
      {status === "loading" && !list ? (
        <p className="lib-dim">Loading…</p>
      ) : items.length === 0 ? (
        <div className="lib-empty">
          <h2>Your recordings will live here</h2>
          <p>Each recording comes with what you said written out, ready to paste to a person or an AI.</p>
        </div>
      ) : (
        <div className="lib-split">
          <RecordingList
            shown={shown}
            selected={selected}
            search={search}
            onSelect={(path) => dispatch({ type: "select", path })}
            onClearSearch={() => dispatch({ type: "search", text: "" })}
          />
          <div className="lib-pane" aria-label="Selected recording" onKeyDown={paneKeys(actions)}>
            {goneNote && !current ? (
              <div className="lib-empty small">
                <h2>This recording’s file has gone</h2>
                <p>It was moved or deleted outside Pravik.</p>
              </div>
            ) : current ? (
              <RecordingPane state={state} dispatch={dispatch} current={current} previewed={previewed} marks={marks} actions={actions} onPosition={setPosition} />
            ) : null}
          </div>
        </div>
      )}
    </section>
  );
}

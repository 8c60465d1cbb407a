// The Recordings view of the main window: every screen recording grouped by day, newest first, with
// a search box, and beside the list the selected recording with its player, its transcript (a time
// plays from there), its exports, its information and its actions (copy, edit, save, show in the
// folder, open, delete, transcribe). It works only through the library's commands and events; the
// rules live in ./logic.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent } from "react";
import { commands, type RecordingsList } from "../bridge/commands";
import { copyText } from "../app/text";
import { subscribe } from "../bridge/hooks";
import {
  clock,
  currentLine,
  dayAndTime,
  exportName,
  fileName,
  fileUrl,
  folderName,
  groupByDay,
  highlightParts,
  neighbourAfterRemoval,
  recordingNotes,
  recordingsReducer,
  recordingsStart,
  recordingTitle,
  searchRecordings,
  sizeText,
  transcriptLines,
} from "./logic";
import { RecordingOptions } from "./RecordingOptions";
import { Player } from "./Player";
import "./library.css";

// Process-wide marks fed by events: guides being worked on, transcripts that failed.
const working = new Set<string>();
const failed = new Set<string>();
let lastSelected: string | null = null;

function Highlighted({ text, search }: { text: string; search: string }) {
  return (
    <>
      {highlightParts(text, search).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

export function RecordingsView({ item: routed }: { item: string | null }) {
  const [state, dispatch] = useReducer(recordingsReducer, routed ?? lastSelected, recordingsStart);
  const { list, status, search, selected, previewing, panel, goneNote, notice, flash, saving, confirm, position, seekTo } = state;
  const listText = useRef("");
  const setSearch = (text: string) => dispatch({ type: "search", text });
  const setSelected = (path: string | null) => dispatch({ type: "select", path });
  const setPreviewing = (path: string | null) => dispatch({ type: "preview", path });
  const setNotice = (text: string | null) => dispatch({ type: "notice", text });
  const setConfirm = (c: typeof confirm) => dispatch({ type: "confirm", confirm: c });
  const setPosition = useCallback((seconds: number) => dispatch({ type: "position", seconds }), []);
  const [, setMarks] = useState(0);
  const copying = useRef(false);
  const routedPath = useRef(routed);

  const load = useCallback(async () => {
    try {
      const r = await commands.recordingsList();
      if (r.status === "error") throw new Error(r.error);
      const text = JSON.stringify(r.data);
      const changed = text !== listText.current;
      listText.current = text;
      dispatch({ type: "listed", list: changed ? r.data : undefined });
    } catch (e) {
      console.error("Could not list the recordings:", e);
      dispatch({ type: "list-failed" });
    }
  }, []);

  useEffect(() => {
    void load();
    const onFocus = () => void load();
    const onVisible = () => document.visibilityState === "visible" && void load();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    const offs = [
      subscribe("video-guide", (e) => {
        const p = e?.path;
        if (typeof p === "string") {
          if (e?.state === "working") working.add(p);
          else working.delete(p);
        }
        setMarks((n) => n + 1);
        void load();
      }),
      subscribe("video-transcript", (e) => {
        const p = e?.path;
        if (typeof p === "string") {
          if (e?.state === "failed") failed.add(p);
          else failed.delete(p);
          // The transcript is written before the guide: its end ends "Transcribing…".
          if (e?.state === "working") working.add(p);
          else working.delete(p);
        }
        setMarks((n) => n + 1);
        void load();
      }),
      subscribe("video-card-open", () => void load()),
    ];
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      for (const off of offs) off();
    };
  }, [load]);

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

  const showFlash = (text: string, ms: number) => {
    dispatch({ type: "flash", text });
    window.setTimeout(() => dispatch({ type: "flash-over", text }), ms);
  };

  // Every action: on failure the list is asked for again; a file no longer listed goes quietly.
  const act = async (run: () => Promise<{ status: "ok" | "error"; error?: string }>, failure: string, path: string): Promise<boolean> => {
    const r = await run().catch((e: unknown) => ({ status: "error" as const, error: String(e) }));
    if (r.status === "ok") return true;
    console.error(failure, r.error);
    await load();
    const again = JSON.parse(listText.current || "{}") as RecordingsList;
    const still = (again.items ?? []).some((i) => i.path === path || i.exports.some((e) => e.path === path));
    if (still) setNotice(failure);
    return false;
  };

  const previewed = current?.exports.find((e) => e.path === previewing) ?? null;

  const copy = async () => {
    if (!current || copying.current) return;
    copying.current = true;
    const path = previewed ? previewed.path : current.path;
    const slow = window.setTimeout(() => dispatch({ type: "flash", text: "Copying…" }), 400);
    const ok = await act(() => commands.recordingCopy(path), "Couldn’t copy the recording. Try again.", path);
    window.clearTimeout(slow);
    dispatch({ type: "flash", text: null });
    if (ok) showFlash("Copied", 1600);
    copying.current = false;
  };

  const save = async () => {
    if (!current || current.savedIn || saving) return;
    dispatch({ type: "saving", on: true });
    const r = await commands.recordingSave(current.path).catch((e: unknown) => ({ status: "error" as const, error: String(e) }));
    dispatch({ type: "saving", on: false });
    if (r.status === "ok") {
      dispatch({ type: "saved", item: { ...r.data, exports: current.exports }, was: current.path });
      void load();
    } else {
      await act(async () => r, "Couldn’t save the recording. It is still where it was.", current.path);
    }
  };

  const remove = async (kind: "recording" | "export", path: string) => {
    setConfirm(null);
    const index = shown.findIndex((m) => m.item.path === path);
    if (kind === "recording") {
      const next = neighbourAfterRemoval(shown.map((m) => m.item.path), index);
      setSelected(next);
    }
    const r = await commands.recordingDelete(path).catch((e: unknown) => ({ status: "error" as const, error: String(e) }));
    if (r.status === "error") {
      if (kind === "recording") setSelected(path);
      setNotice(kind === "recording" ? "Couldn’t delete the recording. Try again." : "Couldn’t delete the export. Try again.");
    } else if (kind === "export" && previewing === path) {
      setPreviewing(null);
    }
    void load();
  };

  const record = async () => {
    const r = await commands.captureStart("video").catch((e: unknown) => ({ status: "error" as const, error: String(e) }));
    if (r.status === "error") {
      console.error("Could not start the capture:", r.error);
      setNotice("Couldn’t start a recording. Try again.");
    }
  };

  const transcribe = async () => {
    if (!current) return;
    working.add(current.path);
    failed.delete(current.path);
    setMarks((n) => n + 1);
    const ok = await act(() => commands.recordingTranscribe(current.path), "Couldn’t start the transcript. Try again.", current.path);
    if (!ok) {
      working.delete(current.path);
      setMarks((n) => n + 1);
    }
  };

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
      setSelected(paths[to]);
    }
  };

  const onPaneKey = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.key.toLowerCase() === "c" && !window.getSelection()?.toString()) {
      e.preventDefault();
      void copy();
    } else if (mod && e.key.toLowerCase() === "s") {
      e.preventDefault();
      void save();
    }
  };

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

  const lines = transcriptLines(previewed ? previewed.transcript : current?.transcript ?? null);
  const playing = currentLine(lines, position);
  const isGif = (previewed ? previewed.path : current?.path ?? "").toLowerCase().endsWith(".gif");

  return (
    <section className="lib-view">
      <div className="lib-header">
        <h1>Recordings</h1>
        <input className="lib-search" type="search" placeholder="Search recordings" aria-label="Search recordings" value={search} onChange={(e) => setSearch(e.target.value)} />
        {list?.supported && (
          <button className="primary lib-record" onClick={() => void record()}>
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
          <div className="lib-list" tabIndex={0} onKeyDown={onListKey} aria-label="Recordings">
            {shown.length === 0 ? (
              <div className="lib-empty small">
                <h2>Nothing matches “{search.trim()}”</h2>
                <p>Search looks at names and at what was said. Check the spelling, or clear the search.</p>
                <button onClick={() => setSearch("")}>Clear search</button>
              </div>
            ) : (
              groupByDay(shown, (m) => m.item.recordedAtMs).map((g) => (
                <div key={g.day} className="lib-day">
                  <h3>{g.day}</h3>
                  {g.items.map(({ item, snippet }) => (
                    <button key={item.path} className={item.path === selected ? "lib-row selected" : "lib-row"} onClick={() => setSelected(item.path)}>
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
          <div className="lib-pane" aria-label="Selected recording" onKeyDown={onPaneKey}>
            {goneNote && !current ? (
              <div className="lib-empty small">
                <h2>This recording’s file has gone</h2>
                <p>It was moved or deleted outside Pravik.</p>
              </div>
            ) : current ? (
              <>
                <div className="lib-pane-head">
                  <h2>{recordingTitle(current)}</h2>
                  {previewed ? (
                    <p className="lib-dim">
                      Previewing {exportName(previewed)} <button className="link" onClick={() => setPreviewing(null)}>Back to original</button>
                    </p>
                  ) : (
                    <p className="lib-dim">{current.namedByDate ? fileName(current.path) : dayAndTime(current.recordedAtMs)}</p>
                  )}
                </div>
                <Player item={current} shown={previewed} onPosition={setPosition} seekTo={seekTo} />
                <div className="lib-actions">
                  <button className="primary" onClick={() => void copy()}>{flash === "Copied" || flash === "Copying…" ? flash : "Copy"}</button>
                  <button
                    disabled={current.editedCopy}
                    title={current.editedCopy ? "The recording this was made from has gone, so it can’t be edited." : undefined}
                    onClick={() => void act(() => commands.recordingEdit(current.path), "Couldn’t open the editor. Try again.", current.path)}
                  >
                    Edit
                  </button>
                  <button disabled={!!current.savedIn || saving} onClick={() => void save()}>
                    {current.savedIn ? `Saved in ${folderName(current.savedIn)}` : saving ? "Saving…" : list?.saveDir ? `Save to ${folderName(list.saveDir)}` : "Save"}
                  </button>
                  <button
                    onClick={() => {
                      copyText(current.path).then(() => showFlash("Path copied", 1500)).catch(() => setNotice("Couldn’t copy the path. Try again."));
                    }}
                  >
                    {flash === "Path copied" ? "Path copied" : "Copy path"}
                  </button>
                  <button onClick={() => void act(() => commands.recordingReveal(current.path), "Couldn’t show the recording in its folder.", current.path)}>Show in folder</button>
                  {current.editedCopy && <button onClick={() => void act(() => commands.recordingOpen(current.path), "Couldn’t open the export.", current.path)}>Open</button>}
                  {!current.savedIn && (
                    <button className="danger" onClick={() => setConfirm({ kind: "recording", path: current.path })}>
                      Delete…
                    </button>
                  )}
                </div>
                {notice && (
                  <p className="lib-notice" role="alert">
                    {notice}
                  </p>
                )}
                {confirm && (
                  <div className="lib-confirm" role="alertdialog" aria-label={confirm.kind === "recording" ? "Delete this recording?" : "Delete this export?"}>
                    <strong>{confirm.kind === "recording" ? "Delete this recording?" : "Delete this export?"}</strong>
                    <p>
                      {confirm.kind === "recording"
                        ? "The video, its transcript and its guide for agents are deleted. This can’t be undone." +
                          (current.exports.length === 1
                            ? " Its export is kept and stays listed here."
                            : current.exports.length > 1
                              ? ` Its ${current.exports.length} exports are kept and stay listed here.`
                              : "")
                        : "This version is deleted. The recording it came from stays. This can’t be undone."}
                    </p>
                    <button className="danger" onClick={() => void remove(confirm.kind, confirm.path)}>
                      {confirm.kind === "recording" ? "Delete recording" : "Delete export"}
                    </button>
                    <button onClick={() => setConfirm(null)}>Cancel</button>
                  </div>
                )}
                <div className="lib-tabs" role="tablist">
                  <button role="tab" aria-selected={panel === "transcript"} className={panel === "transcript" ? "active" : ""} onClick={() => dispatch({ type: "panel", panel: "transcript" })}>
                    Transcript
                  </button>
                  <button role="tab" aria-selected={panel === "exports"} className={panel === "exports" ? "active" : ""} onClick={() => dispatch({ type: "panel", panel: "exports" })}>
                    Exports{current.exports.length > 0 ? ` (${current.exports.length})` : ""}
                  </button>
                </div>
                {panel === "transcript" ? (
                  <div className="lib-transcript" aria-label="Transcript">
                    {lines.length > 0 ? (
                      <>
                        {lines.map((l, i) =>
                          l.at !== null ? (
                            <button key={i} className={i === playing ? "lib-line playing" : "lib-line"} onClick={() => dispatch({ type: "seek", to: l.at === seekTo ? (l.at ?? 0) + 0.0001 : l.at })}>
                              <span className="lib-time">{clock(l.at)}</span> {l.text}
                            </button>
                          ) : (
                            <p key={i} className="lib-line">
                              {l.text}
                            </p>
                          ),
                        )}
                        <button
                          className="link"
                          onClick={() =>
                            copyText(lines.map((l) => l.text).join(" "))
                              .then(() => showFlash("Transcript copied", 1600))
                              .catch(() => setNotice("Couldn’t copy the transcript. Try again."))
                          }
                        >
                          {flash === "Transcript copied" ? "Transcript copied" : "Copy transcript"}
                        </button>
                      </>
                    ) : isGif ? (
                      <p className="lib-dim">A GIF has no sound, so it has no transcript.</p>
                    ) : !list?.transcribes ? (
                      <p className="lib-dim">Transcripts are turned off in Settings.</p>
                    ) : failed.has(current.path) ? (
                      <p className="lib-dim">
                        No speech was found in this recording.{" "}
                        {current.canTranscribe && !previewed && <button onClick={() => void transcribe()}>Try again</button>}
                      </p>
                    ) : working.has(current.path) ? (
                      <p className="lib-dim">Transcribing…</p>
                    ) : (
                      <p className="lib-dim">
                        No transcript. {current.canTranscribe && !previewed && <button onClick={() => void transcribe()}>Transcribe</button>}
                      </p>
                    )}
                  </div>
                ) : (
                  <div className="lib-exports" aria-label="Exports">
                    {current.exports.length === 0 ? (
                      <div>
                        <strong>No exports yet</strong>
                        <p className="lib-dim">Edit this recording and export it, and each version will be kept here.</p>
                      </div>
                    ) : (
                      current.exports.map((x) => (
                        <div key={x.path} className={x.path === previewing ? "lib-export selected" : "lib-export"}>
                          <button className="lib-export-main" onClick={() => setPreviewing(x.path)}>
                            <strong>{exportName(x)}</strong>
                            <span className="lib-dim">{[dayAndTime(x.madeAtMs), sizeText(x.bytes), x.isGif ? "No sound" : ""].filter(Boolean).join(" · ")}</span>
                          </button>
                          <button onClick={() => void act(() => commands.recordingCopy(x.path), "Couldn’t copy the recording. Try again.", x.path).then((ok) => ok && showFlash("Copied", 1600))}>Copy {exportName(x)}</button>
                          <button onClick={() => void act(() => commands.recordingOpen(x.path), "Couldn’t open the export.", x.path)}>Open</button>
                          <button onClick={() => void act(() => commands.recordingReveal(x.path), "Couldn’t show the export in its folder.", x.path)}>Show in folder</button>
                          <button
                            disabled={!x.hasEdit}
                            title={x.hasEdit ? undefined : "Exported before Pravik kept each version’s edit"}
                            onClick={() => void act(() => commands.recordingEditVersion(current.path, x.path), "Couldn’t open that version in the editor.", x.path)}
                          >
                            Edit from this version
                          </button>
                          <button
                            onClick={async () => {
                              const r = await commands.recordingExportSaveAs(x.path, x.isGif ? "GIF" : "MPEG-4 video").catch((e: unknown) => ({ status: "error" as const, error: String(e) }));
                              if (r.status === "ok") {
                                if (r.data) setNotice(`Copy saved in ${folderName(r.data.slice(0, r.data.lastIndexOf("/")) || "/")}`);
                              } else setNotice("Couldn’t save a copy of the export.");
                            }}
                          >
                            Save as…
                          </button>
                          {!x.savedIn && (
                            <button className="danger" onClick={() => setConfirm({ kind: "export", path: x.path })}>
                              Delete export
                            </button>
                          )}
                        </div>
                      ))
                    )}
                  </div>
                )}
                <dl className="lib-info" aria-label="Information">
                  {(previewed ?? current).width > 0 && (previewed ?? current).height > 0 && (
                    <>
                      <dt>Dimensions</dt>
                      <dd>
                        {(previewed ?? current).width} × {(previewed ?? current).height}
                      </dd>
                    </>
                  )}
                  <dt>Length</dt>
                  <dd>{clock((previewed ?? current).seconds)}</dd>
                  <dt>Size</dt>
                  <dd>{sizeText((previewed ?? current).bytes)}</dd>
                  <dt>Type</dt>
                  <dd>{isGif ? "GIF" : "MPEG-4 video"}</dd>
                  {(previewed ?? current).savedIn ? (
                    <>
                      <dt>Saved in</dt>
                      <dd>{(previewed ?? current).savedIn}</dd>
                    </>
                  ) : (previewed ?? current).keptUntilMs !== null ? (
                    <>
                      <dt>Kept until</dt>
                      <dd>{new Date((previewed ?? current).keptUntilMs ?? 0).toLocaleDateString(undefined, { weekday: "long", month: "long", day: "numeric" })}</dd>
                    </>
                  ) : null}
                </dl>
              </>
            ) : null}
          </div>
        </div>
      )}
    </section>
  );
}

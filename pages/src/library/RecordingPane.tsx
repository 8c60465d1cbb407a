// The selected recording in the Recordings view: its title, the player, its actions, a notice, the
// delete question, and the transcript or exports panel above its information.
import type { Dispatch, KeyboardEvent } from "react";
import { commands, type ExportItem, type RecordingItem } from "../bridge/commands";
import { currentLine, dayAndTime, exportName, fileName, folderName, recordingTitle, transcriptLines, type JobMarks, type RecordingsAction, type RecordingsState } from "./logic";
import { Player } from "./Player";
import { DeleteQuestion, ExportsPanel, RecordingInfo, TranscriptPanel } from "./RecordingPanels";
import type { RecordingActions } from "./useRecordingActions";

export function RecordingPane(props: {
  state: RecordingsState;
  dispatch: Dispatch<RecordingsAction>;
  current: RecordingItem;
  previewed: ExportItem | null;
  marks: JobMarks;
  actions: RecordingActions;
  onPosition: (seconds: number) => void;
}) {
  const { state, dispatch, current, previewed, actions } = props;
  const { list, panel, notice, flash, saving, confirm, position, seekTo } = state;
  const lines = transcriptLines(previewed ? previewed.transcript : current.transcript);
  const isGif = (previewed ? previewed.path : current.path).toLowerCase().endsWith(".gif");
  const tab = (which: "transcript" | "exports", label: string) => (
    <button role="tab" aria-selected={panel === which} className={panel === which ? "active" : ""} onClick={() => dispatch({ type: "panel", panel: which })}>
      {label}
    </button>
  );
  return (
    <>
      <div className="lib-pane-head">
        <h2>{recordingTitle(current)}</h2>
        {previewed ? (
          <p className="lib-dim">
            Previewing {exportName(previewed)} <button className="link" onClick={() => dispatch({ type: "preview", path: null })}>Back to original</button>
          </p>
        ) : (
          <p className="lib-dim">{current.namedByDate ? fileName(current.path) : dayAndTime(current.recordedAtMs)}</p>
        )}
      </div>
      <Player item={current} shown={previewed} onPosition={props.onPosition} seekTo={seekTo} />
      <div className="lib-actions">
        <button className="primary" onClick={() => void actions.copy()}>{flash === "Copied" || flash === "Copying…" ? flash : "Copy"}</button>
        <button
          disabled={current.editedCopy}
          title={current.editedCopy ? "The recording this was made from has gone, so it can’t be edited." : undefined}
          onClick={() => void actions.act(() => commands.recordingEdit(current.path), "Couldn’t open the editor. Try again.", current.path)}
        >
          Edit
        </button>
        <button disabled={!!current.savedIn || saving} onClick={() => void actions.save()}>
          {current.savedIn ? `Saved in ${folderName(current.savedIn)}` : saving ? "Saving…" : list?.saveDir ? `Save to ${folderName(list.saveDir)}` : "Save"}
        </button>
        <button onClick={actions.copyPath}>{flash === "Path copied" ? "Path copied" : "Copy path"}</button>
        <button onClick={() => void actions.act(() => commands.recordingReveal(current.path), "Couldn’t show the recording in its folder.", current.path)}>Show in folder</button>
        {current.editedCopy && <button onClick={() => void actions.act(() => commands.recordingOpen(current.path), "Couldn’t open the export.", current.path)}>Open</button>}
        {!current.savedIn && (
          <button className="danger" onClick={() => dispatch({ type: "confirm", confirm: { kind: "recording", path: current.path } })}>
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
        <DeleteQuestion
          confirm={confirm}
          exports={current.exports.length}
          onDelete={() => void actions.remove(confirm.kind, confirm.path)}
          onCancel={() => dispatch({ type: "confirm", confirm: null })}
        />
      )}
      <div className="lib-tabs" role="tablist">
        {tab("transcript", "Transcript")}
        {tab("exports", `Exports${current.exports.length > 0 ? ` (${current.exports.length})` : ""}`)}
      </div>
      {panel === "transcript" ? (
        <TranscriptPanel
          current={current}
          previewed={previewed}
          list={list}
          lines={lines}
          playing={currentLine(lines, position)}
          isGif={isGif}
          flash={flash}
          failed={props.marks.failed.has(current.path)}
          working={props.marks.working.has(current.path)}
          onPlayLine={(at) => dispatch({ type: "play-line", at })}
          onCopy={actions.copyTranscript}
          onTranscribe={() => void actions.transcribe()}
        />
      ) : (
        <ExportsPanel
          current={current}
          previewing={state.previewing}
          actions={actions}
          onPreview={(path) => dispatch({ type: "preview", path })}
          onDelete={(path) => dispatch({ type: "confirm", confirm: { kind: "export", path } })}
        />
      )}
      <RecordingInfo shown={previewed ?? current} isGif={isGif} />
    </>
  );
}

// Control-C copies what is shown when no text is selected; Control-S saves it.
export function paneKeys(actions: RecordingActions) {
  return (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.key.toLowerCase() === "c" && !window.getSelection()?.toString()) {
      e.preventDefault();
      void actions.copy();
    } else if (mod && e.key.toLowerCase() === "s") {
      e.preventDefault();
      void actions.save();
    }
  };
}

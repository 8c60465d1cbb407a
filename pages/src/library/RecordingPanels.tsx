// The lower half of the selected recording in the Recordings view: the delete question, the
// transcript (a line plays from its time), the exports with their actions, and the information.
import { commands, type ExportItem, type RecordingItem, type RecordingsList } from "../bridge/commands";
import { clock, dayAndTime, exportName, sizeText, type TranscriptLine } from "./logic";
import type { RecordingActions } from "./useRecordingActions";

export function DeleteQuestion(props: {
  confirm: { kind: "recording" | "export"; path: string };
  exports: number;
  onDelete: () => void;
  onCancel: () => void;
}) {
  const recording = props.confirm.kind === "recording";
  const kept =
    props.exports === 1 ? " Its export is kept and stays listed here." : props.exports > 1 ? ` Its ${props.exports} exports are kept and stay listed here.` : "";
  return (
    <div className="lib-confirm" role="alertdialog" aria-label={recording ? "Delete this recording?" : "Delete this export?"}>
      <strong>{recording ? "Delete this recording?" : "Delete this export?"}</strong>
      <p>
        {recording
          ? "The video, its transcript and its guide for agents are deleted. This can’t be undone." + kept
          : "This version is deleted. The recording it came from stays. This can’t be undone."}
      </p>
      <button className="danger" onClick={props.onDelete}>
        {recording ? "Delete recording" : "Delete export"}
      </button>
      <button onClick={props.onCancel}>Cancel</button>
    </div>
  );
}

export function TranscriptPanel(props: {
  current: RecordingItem;
  previewed: ExportItem | null;
  list: RecordingsList | null;
  lines: TranscriptLine[];
  playing: number;
  isGif: boolean;
  flash: string | null;
  failed: boolean;
  working: boolean;
  onPlayLine: (at: number) => void;
  onCopy: (text: string) => void;
  onTranscribe: () => void;
}) {
  const { current, previewed, lines } = props;
  const canAsk = current.canTranscribe && !previewed;
  return (
    <div className="lib-transcript" aria-label="Transcript">
      {lines.length > 0 ? (
        <>
          {lines.map((l, i) =>
            l.at !== null ? (
              <button key={i} className={i === props.playing ? "lib-line playing" : "lib-line"} onClick={() => props.onPlayLine(l.at ?? 0)}>
                <span className="lib-time">{clock(l.at)}</span> {l.text}
              </button>
            ) : (
              <p key={i} className="lib-line">
                {l.text}
              </p>
            ),
          )}
          <button className="link" onClick={() => props.onCopy(lines.map((l) => l.text).join(" "))}>
            {props.flash === "Transcript copied" ? "Transcript copied" : "Copy transcript"}
          </button>
        </>
      ) : props.isGif ? (
        <p className="lib-dim">A GIF has no sound, so it has no transcript.</p>
      ) : !props.list?.transcribes ? (
        <p className="lib-dim">Transcripts are turned off in Settings.</p>
      ) : props.failed ? (
        <p className="lib-dim">
          No speech was found in this recording. {canAsk && <button onClick={props.onTranscribe}>Try again</button>}
        </p>
      ) : props.working ? (
        <p className="lib-dim">Transcribing…</p>
      ) : (
        <p className="lib-dim">
          No transcript. {canAsk && <button onClick={props.onTranscribe}>Transcribe</button>}
        </p>
      )}
    </div>
  );
}

export function ExportsPanel(props: {
  current: RecordingItem;
  previewing: string | null;
  actions: RecordingActions;
  onPreview: (path: string) => void;
  onDelete: (path: string) => void;
}) {
  const { current, actions } = props;
  if (current.exports.length === 0)
    return (
      <div className="lib-exports" aria-label="Exports">
        <div>
          <strong>No exports yet</strong>
          <p className="lib-dim">Edit this recording and export it, and each version will be kept here.</p>
        </div>
      </div>
    );
  return (
    <div className="lib-exports" aria-label="Exports">
      {current.exports.map((x) => (
        <div key={x.path} className={x.path === props.previewing ? "lib-export selected" : "lib-export"}>
          <button className="lib-export-main" onClick={() => props.onPreview(x.path)}>
            <strong>{exportName(x)}</strong>
            <span className="lib-dim">{[dayAndTime(x.madeAtMs), sizeText(x.bytes), x.isGif ? "No sound" : ""].filter(Boolean).join(" · ")}</span>
          </button>
          <button onClick={() => actions.copyExport(x)}>Copy {exportName(x)}</button>
          <button onClick={() => void actions.act(() => commands.recordingOpen(x.path), "Couldn’t open the export.", x.path)}>Open</button>
          <button onClick={() => void actions.act(() => commands.recordingReveal(x.path), "Couldn’t show the export in its folder.", x.path)}>Show in folder</button>
          <button
            disabled={!x.hasEdit}
            title={x.hasEdit ? undefined : "Exported before Pravik kept each version’s edit"}
            onClick={() => void actions.act(() => commands.recordingEditVersion(current.path, x.path), "Couldn’t open that version in the editor.", x.path)}
          >
            Edit from this version
          </button>
          <button onClick={() => void actions.saveExportAs(x)}>Save as…</button>
          {!x.savedIn && (
            <button className="danger" onClick={() => props.onDelete(x.path)}>
              Delete export
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

// The dimensions, length, size and type of what is shown, and where it is saved or until when it
// is kept.
export function RecordingInfo({ shown, isGif }: { shown: RecordingItem | ExportItem; isGif: boolean }) {
  return (
    <dl className="lib-info" aria-label="Information">
      {shown.width > 0 && shown.height > 0 && (
        <>
          <dt>Dimensions</dt>
          <dd>
            {shown.width} × {shown.height}
          </dd>
        </>
      )}
      <dt>Length</dt>
      <dd>{clock(shown.seconds)}</dd>
      <dt>Size</dt>
      <dd>{sizeText(shown.bytes)}</dd>
      <dt>Type</dt>
      <dd>{isGif ? "GIF" : "MPEG-4 video"}</dd>
      {shown.savedIn ? (
        <>
          <dt>Saved in</dt>
          <dd>{shown.savedIn}</dd>
        </>
      ) : shown.keptUntilMs !== null ? (
        <>
          <dt>Kept until</dt>
          <dd>{new Date(shown.keptUntilMs ?? 0).toLocaleDateString(undefined, { weekday: "long", month: "long", day: "numeric" })}</dd>
        </>
      ) : null}
    </dl>
  );
}

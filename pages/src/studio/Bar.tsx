// The editor's top bar: the recording's name, undo and the way back to the earlier edit, the
// export's format and size, Export (or its progress with Cancel), and Close.
import { commands } from "../bridge/commands";
import type { Studio } from "./useStudio";

export function Bar({ studio }: { studio: Studio }) {
  const { s, dispatch } = studio;
  const { data, edit, undo, hasEarlier, format, size, progress } = s;
  if (!data || !edit) return null;
  return (
    <header className="studio-bar">
      <strong className="studio-title">{data.path.split("/").pop()}</strong>
      <button disabled={undo.length === 0} onClick={() => dispatch({ type: "undo" })}>
        Undo
      </button>
      {hasEarlier && <button onClick={() => void studio.backToEarlier()}>Back to earlier edit</button>}
      <span className="spacer" />
      <select value={format} onChange={(e) => dispatch({ type: "format", format: e.target.value })}>
        <option value="mp4">MP4</option>
        <option value="gif">GIF</option>
      </select>
      <select value={size ?? ""} onChange={(e) => dispatch({ type: "size", size: e.target.value ? Number(e.target.value) : null })}>
        <option value="">Full size</option>
        <option value="1080">1080p</option>
        <option value="720">720p</option>
        <option value="480">480p</option>
      </select>
      {progress === null ? (
        <button className="primary" onClick={() => void studio.startExport(edit)}>
          Export
        </button>
      ) : (
        <span className="progress">
          <progress max={1} value={progress} /> {Math.round(progress * 100)}%
          <button onClick={() => void commands.videoStudioCancelExport()}>Cancel</button>
        </span>
      )}
      <button onClick={() => void commands.videoStudioClose()}>Close</button>
    </header>
  );
}

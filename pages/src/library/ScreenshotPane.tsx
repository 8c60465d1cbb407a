// The selected screenshot beside the grid: its picture (or the word that its file went), its
// actions (copy, edit, save, save as, pin, copy the path, delete with a question first), the
// notice of the last action, what was said around it in its dictation, and its information.
import type { Screenshot } from "../bridge/commands";
import { dayHeading, fileUrl, saidAround, sizeText, timeOfDay } from "./logic";
import type { ScreenshotsAction, ScreenshotsState } from "./screenshots";
import type { ScreenshotActions } from "./useScreenshots";

function heading(ms: number): string {
  const day = dayHeading(ms);
  if (day === "Today" || day === "Yesterday") return `${day} at ${timeOfDay(ms)}`;
  return `${new Date(ms).toLocaleDateString(undefined, { weekday: "long", year: "numeric", month: "long", day: "numeric" })} at ${timeOfDay(ms)}`;
}

export interface PaneProps {
  current: Screenshot;
  state: ScreenshotsState;
  shown: Screenshot[];
  actions: ScreenshotActions;
  dispatch: (a: ScreenshotsAction) => void;
  onOpenDictation?: (entryId: number) => void;
}

function Actions({ current, state, actions, dispatch }: PaneProps) {
  const { flash, busy } = state;
  const deletable = current.clipId !== null && current.dictation === null;
  return (
    <div className="lib-actions">
      <button className="primary" onClick={() => void actions.copy(current)}>
        {flash === "Copied" ? "Copied" : "Copy"}
      </button>
      <button disabled={busy === "edit"} onClick={() => void actions.edit(current)}>
        {busy === "edit" ? "Opening the editor…" : "Edit"}
      </button>
      <button title="Save a copy in Pictures › Screenshots" onClick={() => void actions.save(current)}>
        Save to Pictures
      </button>
      <button onClick={() => void actions.saveAs(current)}>Save as…</button>
      {current.clipId !== null && <button onClick={() => void actions.togglePin(current)}>{current.pinned ? "Unpin" : "Pin"}</button>}
      <button onClick={() => void actions.copyPath(current)}>{flash === "Path copied" ? "Path copied" : "Copy path"}</button>
      {deletable && (
        <button className="danger" onClick={() => dispatch({ type: "confirm", open: true })}>
          Delete…
        </button>
      )}
    </div>
  );
}

function Said({ current, state, actions, onOpenDictation }: PaneProps) {
  const dictation = current.dictation;
  if (!dictation) return null;
  return (
    <div className="lib-said">
      <h3>What you said</h3>
      <blockquote>“{saidAround(dictation.text, dictation.n)}”</blockquote>
      <button className="link" onClick={() => void actions.copySaid(current)}>
        {state.flash === "Said copied" ? "Copied" : "Copy what was said"}
      </button>
      {onOpenDictation && (
        <button className="link" onClick={() => onOpenDictation(dictation.entryId ?? 0)}>
          Open dictation
        </button>
      )}
    </div>
  );
}

function Info({ current }: { current: Screenshot }) {
  return (
    <dl className="lib-info" aria-label="Information">
      <dt>Dimensions</dt>
      <dd>
        {current.width} × {current.height}
      </dd>
      <dt>Type</dt>
      <dd>PNG image</dd>
      <dt>Size</dt>
      <dd>{sizeText(current.sizeBytes)}</dd>
      {current.sourceName && (
        <>
          <dt>Source</dt>
          <dd>{current.sourceName}</dd>
        </>
      )}
      {current.dictation && (
        <>
          <dt>Dictation</dt>
          <dd>Screenshot {current.dictation.n}</dd>
        </>
      )}
    </dl>
  );
}

export function ScreenshotPane(props: PaneProps) {
  const { current, state, shown, actions, dispatch } = props;
  const { notice, confirm } = state;
  return (
    <>
      <div className="lib-pane-head">
        <h2>{heading(current.capturedAtMs)}</h2>
      </div>
      {state.gone.has(current.path) ? (
        <div className="lib-broken">
          <p>This screenshot’s file was moved or deleted.</p>
          {current.clipId !== null && current.dictation === null && (
            <button onClick={() => void actions.remove(current, shown)}>Remove from the list</button>
          )}
        </div>
      ) : (
        <img className="lib-shot" src={fileUrl(current.path)} alt="Selected screenshot" onClick={() => dispatch({ type: "large", open: true })} />
      )}
      <Actions {...props} />
      {notice && (
        <p className={notice.savedPath ? "lib-notice lib-notice-done" : "lib-notice"} role="status">
          {notice.text}
        </p>
      )}
      {confirm && (
        <div className="lib-confirm" role="alertdialog" aria-label="Delete this screenshot?">
          <strong>Delete this screenshot?</strong>
          <p>It is deleted from your clipboard history too. This can’t be undone.</p>
          <button className="danger" onClick={() => void actions.remove(current, shown)}>
            Delete screenshot
          </button>
          <button onClick={() => dispatch({ type: "confirm", open: false })}>Cancel</button>
        </div>
      )}
      <Said {...props} />
      <Info current={current} />
    </>
  );
}

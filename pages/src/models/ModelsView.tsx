// The Speech models view: the model in use, what is on this computer, and the downloads grouped
// by family, each row with its download progress, its check and unpacking, and its actions.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { ModelInfo } from "../bridge/commands";
import { invoke } from "../bridge/invoke";
import {
  ModelsStore,
  groupModels,
  hasActivity,
  isDemo,
  percentOf,
  progressKnown,
  progressText,
  rowKind,
  sizeText,
  tags,
  type ModelsState,
} from "./logic";
import "../app/rows.css";
import "./models.css";

export function ModelsView() {
  const store = useMemo(() => new ModelsStore(), []);
  useEffect(() => {
    void store.start();
    return () => store.stop();
  }, [store]);
  const s = useSyncExternalStore(store.subscribe, store.snapshot);
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [asking, setAsking] = useState<ModelInfo | null>(null);
  const [rescanning, setRescanning] = useState(false);
  const groups = groupModels(s.models, s, query);

  // The desktop's own question first; the page's dialog only where the shell cannot ask.
  const confirmDelete = async (m: ModelInfo, active: boolean) => {
    let yes: boolean;
    try {
      yes = await invoke<boolean>("plugin:dialog|ask", {
        message: `Delete ${m.name}?\n\n${deleteQuestion(m, active)}`,
        title: `Delete ${m.name}?`,
        kind: "warning",
        yesButtonLabel: "Delete",
        noButtonLabel: "Cancel",
      });
    } catch (e) {
      console.error("Could not ask before deleting a model:", e);
      setAsking(m);
      return;
    }
    if (yes) await store.remove(m.id);
  };
  const searching = query.trim() !== "";

  return (
    <section className="mdl-view">
      <header className="mdl-header">
        <div>
          <h1>Speech models</h1>
          <p className="mdl-lead">Models turn your speech into text on this computer. Larger models are more accurate but slower.</p>
        </div>
        <input
          className="mdl-search"
          type="search"
          placeholder="Search models"
          aria-label="Search models"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </header>

      <Notices state={s} onDismiss={(k) => store.dismiss(k)} />
      <ActiveCard state={s} />

      {s.listError && !s.models.length ? (
        <div className="mdl-notice" role="alert">
          <span>Couldn’t read the list of models: {s.listError}</span>
          <button className="mdl-button" onClick={() => void store.reload()}>
            Try again
          </button>
        </div>
      ) : null}
      {!s.ready ? <p className="mdl-muted">Reading the models…</p> : null}
      {s.ready && !groups.length && searching ? <p className="mdl-muted">No model matches “{query.trim()}”.</p> : null}

      {groups.map((g) => {
        const collapsible = g.id.startsWith("family:");
        const expanded = !collapsible || searching || !!open[g.id] || hasActivity(g, s);
        return (
          <div className="mdl-group" key={g.id} data-group={g.id}>
            {collapsible ? (
              <button
                className={expanded ? "mdl-expander mdl-open" : "mdl-expander"}
                aria-expanded={expanded}
                onClick={() => setOpen({ ...open, [g.id]: !expanded })}
              >
                <span className="mdl-expander-title">{g.title}</span>
                <span className="mdl-muted">
                  {g.models.length} {g.models.length === 1 ? "model" : "models"}
                </span>
                <span className="mdl-chevron" aria-hidden="true">
                  ›
                </span>
              </button>
            ) : (
              <h2 className="mdl-group-title">{g.title}</h2>
            )}
            {expanded ? (
              <ul className="mdl-list">
                {g.models.map((m) => (
                  <ModelRow key={m.id} model={m} state={s} store={store} onDelete={() => void confirmDelete(m, m.id === s.selected)} />
                ))}
              </ul>
            ) : null}
          </div>
        );
      })}

      {s.ready ? (
        <div className="mdl-footer">
          <span className="mdl-muted">Placed a model file in the models folder yourself?</span>
          <button
            className="mdl-button"
            disabled={rescanning}
            onClick={() => {
              setRescanning(true);
              void store.rescan().finally(() => setRescanning(false));
            }}
          >
            {rescanning ? "Looking…" : "Look for new files"}
          </button>
        </div>
      ) : null}

      {asking ? (
        <DeleteDialog
          model={asking}
          active={asking.id === s.selected}
          onCancel={() => setAsking(null)}
          onDelete={() => {
            const id = asking.id;
            setAsking(null);
            void store.remove(id);
          }}
        />
      ) : null}
    </section>
  );
}

function Notices({ state, onDismiss }: { state: ModelsState; onDismiss: (key: string) => void }) {
  if (!state.notices.length) return null;
  return (
    <div className="mdl-notices">
      {state.notices.map((n) => (
        <div className="mdl-notice" role="alert" key={n.key} data-notice={n.key}>
          <span className="mdl-notice-icon" aria-hidden="true">
            !
          </span>
          <span className="mdl-notice-text">{n.text}</span>
          <button className="mdl-icon-button" aria-label="Dismiss" onClick={() => onDismiss(n.key)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

function ActiveCard({ state }: { state: ModelsState }) {
  if (!state.ready) return null;
  const model = state.models.find((m) => m.id === state.selected);
  let status: string;
  let tone = "idle";
  if (!model) {
    status = state.selected ? "The chosen model is not available any more. Choose another below." : "No model chosen yet. Download one below, or use the demo model.";
    tone = "warn";
  } else if (state.loading === model.id) {
    status = "Loading…";
    tone = "busy";
  } else if (state.loaded === model.id) {
    status = "Loaded and ready";
    tone = "ok";
  } else {
    status = "Loads when you start dictating";
  }
  return (
    <div className="mdl-card mdl-current" data-testid="active-model">
      <div className="mdl-current-label">In use for dictation</div>
      <div className="mdl-current-name">{model ? model.name : "None"}</div>
      <div className={`mdl-status mdl-${tone}`}>
        {tone === "busy" ? <span className="mdl-spinner" aria-hidden="true" /> : <span className="mdl-dot" aria-hidden="true" />}
        {status}
      </div>
    </div>
  );
}

function ModelRow({
  model: m,
  state: s,
  store,
  onDelete,
}: {
  model: ModelInfo;
  state: ModelsState;
  store: ModelsStore;
  onDelete: () => void;
}) {
  const kind = rowKind(m, s);
  const p = s.progress[m.id];
  const loading = s.loading === m.id;
  const size = sizeText(m.size_mb);
  const rowTags = tags(m);
  return (
    <li className={`mdl-row mdl-${kind}`} data-model={m.id} data-kind={kind}>
      <div className="mdl-row-main">
        <div className="mdl-row-title">
          <span className="mdl-name">{m.name}</span>
          {rowTags.map((t) => (
            <span key={t} className={t === "Demo" ? "mdl-tag mdl-demo" : t === "Recommended" ? "mdl-tag mdl-rec" : "mdl-tag"}>
              {t}
            </span>
          ))}
        </div>
        <div className="mdl-desc">
          {isDemo(m) ? "A small model that comes with Pravik to try dictation. It knows only a few hundred English words." : m.description}
        </div>
        {kind === "downloading" ? (
          <div className="mdl-progress" data-testid="progress">
            {progressKnown(p) ? (
              <div className="mdl-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percentOf(p))}>
                <div className="mdl-bar-fill" style={{ width: `${percentOf(p)}%` }} />
              </div>
            ) : (
              <div className="mdl-bar mdl-indeterminate" role="progressbar" aria-label={progressText(p, m.source, s.retry[m.id])}>
                <div className="mdl-bar-fill" />
              </div>
            )}
            <span className="mdl-progress-text">
              {progressKnown(p) ? `${Math.floor(percentOf(p))}% · ` : ""}
              {progressText(p, m.source, s.retry[m.id])}
            </span>
          </div>
        ) : null}
        {kind === "verifying" || kind === "extracting" ? (
          <div className="mdl-progress">
            <div className="mdl-bar mdl-indeterminate" role="progressbar">
              <div className="mdl-bar-fill" />
            </div>
            <span className="mdl-progress-text">{kind === "verifying" ? "Checking the file…" : "Unpacking…"}</span>
          </div>
        ) : null}
      </div>
      <div className="mdl-row-side">
        {size && kind !== "downloading" ? <span className="mdl-size">{size}</span> : null}
        {kind === "available" ? (
          <button className="mdl-button" onClick={() => void store.download(m.id)}>
            {m.partial_size > 0 ? "Resume download" : "Download"}
          </button>
        ) : null}
        {kind === "downloading" ? (
          <button className="mdl-button" onClick={() => void store.cancel(m.id)}>
            Cancel
          </button>
        ) : null}
        {kind === "ready" ? (
          <button className="mdl-button mdl-suggested" disabled={!!s.loading} onClick={() => void store.use(m.id)}>
            Use
          </button>
        ) : null}
        {kind === "active" ? (
          <span className="mdl-in-use">{loading ? <span className="mdl-spinner" aria-hidden="true" /> : "✓"} {loading ? "Loading…" : "In use"}</span>
        ) : null}
        {(kind === "ready" || kind === "active") && !isDemo(m) ? (
          <button className="mdl-icon-button mdl-danger" aria-label={`Delete ${m.name}`} title="Delete" disabled={loading} onClick={onDelete}>
            <TrashIcon />
          </button>
        ) : null}
      </div>
    </li>
  );
}

function DeleteDialog({
  model,
  active,
  onCancel,
  onDelete,
}: {
  model: ModelInfo;
  active: boolean;
  onCancel: () => void;
  onDelete: () => void;
}) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onCancel]);
  return (
    <div className="mdl-scrim" onClick={onCancel}>
      <div className="mdl-dialog" role="alertdialog" aria-labelledby="mdl-dialog-title" onClick={(e) => e.stopPropagation()}>
        <h2 id="mdl-dialog-title">Delete {model.name}?</h2>
        <p>{deleteQuestion(model, active)}</p>
        <div className="mdl-dialog-buttons">
          <button className="mdl-button" autoFocus onClick={onCancel}>
            Cancel
          </button>
          <button className="mdl-button mdl-destructive" onClick={onDelete}>
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

function deleteQuestion(m: ModelInfo, active: boolean): string {
  const size = sizeText(m.size_mb);
  return (
    `Its files${size ? ` (${size})` : ""} are removed from this computer. You can download it again later.` +
    (active ? " Dictation has no model until you choose another one." : "")
  );
}

function TrashIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M2.5 4.5h11M6 4.5V2.8h4v1.7M4 4.5l.7 9h6.6l.7-9M6.6 7v4.5M9.4 7v4.5" />
    </svg>
  );
}

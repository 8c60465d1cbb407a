// The paste panel's page (window `clipboard_panel`): a search field that takes the keyboard, the
// kind tabs, the recent clips and the selected one in full. Enter pastes into the application
// behind the panel (Shift+Enter as plain text), Escape closes; the list follows "clip-added". A
// drawing fault shows a card whose Close sends `clipboard_close`; drawing is tried again when the
// window next gains the focus.
import { Component, StrictMode, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { commands, type Clip, type ClipKind, type PanelData } from "../bridge/commands";
import { useEvent } from "../bridge/hooks";
import { ClipPreview, ClipRows, KindTabs } from "./ClipList";
import { ClipQuery, canEdit, canOpen, canPaste, dictationEntryId, keepSelection, loadPanelData, moveSelection, nextKind } from "./logic";

function applyTheme(theme: unknown) {
  const t = theme === "light" || theme === "dark" ? theme : "system";
  if (t === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", t);
  try {
    localStorage.setItem("vakro.theme", t);
  } catch {
    // Storage may be off; the theme still applies.
  }
}

type Act = "pin" | "delete" | "open" | "show" | "edit";

// The selected clip's actions: paste (as it is or as plain text), open or edit where it can be,
// show a dictation in the main window, delete.
function PanelActions({ clip, paste, act }: { clip: Clip; paste: (plain: boolean) => void; act: (what: Act) => void }) {
  return (
    <div className="clip-actions">
      <button className="primary" disabled={!canPaste(clip)} onClick={() => paste(false)}>
        Paste <kbd>↵</kbd>
      </button>
      <button onClick={() => paste(true)}>
        As plain text <kbd>⇧↵</kbd>
      </button>
      {canOpen(clip) && <button onClick={() => act("open")}>Open</button>}
      {canEdit(clip) && <button onClick={() => act("edit")}>Edit</button>}
      {clip.kind === "dictation" && <button onClick={() => act("show")}>Show in Pravik</button>}
      <button onClick={() => act("delete")}>Delete</button>
    </div>
  );
}

async function actOn(what: Act, clip: Clip): Promise<{ status: "ok" } | { status: "error"; error: string }> {
  if (what === "pin") return commands.clipboardSetPinned(clip.id, !clip.pinned);
  if (what === "delete") return commands.clipboardDelete(clip.id);
  if (what === "open") return commands.clipboardOpen(clip.id);
  if (what === "edit") return commands.clipboardEdit(clip.id);
  await commands.clipboardShowInPravik("dictation", await dictationEntryId(clip));
  return { status: "ok" };
}

export function PastePanel() {
  const [data, setData] = useState<PanelData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<ClipKind | null>(null);
  const [selected, setSelected] = useState(0);
  const [now, setNow] = useState(() => Date.now() / 1000);
  const selectedClip = useRef<Clip | null>(null);
  const search = useRef<HTMLInputElement>(null);

  const model = useMemo(
    () =>
      new ClipQuery(
        loadPanelData,
        (d) => {
          setError(null);
          setData(d);
          setNow(Date.now() / 1000);
          setSelected((i) => keepSelection(selectedClip.current, i, d.clips));
        },
        (m) => setError(m),
      ),
    [],
  );

  // Heard only while the model is in use: declared first, so they end before it is disposed.
  useEvent("clip-added", () => void model.reload());
  useEvent("theme-changed", (theme) => applyTheme(theme));
  useEffect(() => {
    void model.reload();
    // Each showing of the panel starts at the newest clip.
    const focus = () => {
      selectedClip.current = null;
      setSelected(0);
      search.current?.focus();
      search.current?.select();
      void model.reload();
    };
    window.addEventListener("focus", focus);
    return () => {
      window.removeEventListener("focus", focus);
      model.dispose();
    };
  }, [model]);

  const clips = data?.clips ?? [];
  const current = selected >= 0 && selected < clips.length ? clips[selected] : null;
  selectedClip.current = current;

  const paste = useCallback(async (clip: Clip, plain: boolean) => {
    if (!canPaste(clip)) {
      setError("That file is no longer where it was copied from");
      return;
    }
    const r = await commands.clipboardPaste(clip.id, plain);
    if (r.status === "error") setError(r.error);
  }, []);

  const act = useCallback(
    async (what: Act, clip: Clip) => {
      const r = await actOn(what, clip);
      if (r.status === "error") setError(r.error);
      if (what === "pin" || what === "delete") void model.reload();
    },
    [model],
  );

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      void commands.clipboardClose();
      return;
    }
    if (e.key === "Enter" && current) {
      e.preventDefault();
      void paste(current, e.shiftKey);
      return;
    }
    if (["ArrowDown", "ArrowUp"].includes(e.key) || (["Home", "End"].includes(e.key) && query === "")) {
      e.preventDefault();
      setSelected((i) => moveSelection(i, clips.length, e.key));
      return;
    }
    if (e.key === "Delete" && current && query === "") {
      e.preventDefault();
      void act("delete", current);
      return;
    }
    if (e.key === "Tab") {
      e.preventDefault();
      const next = nextKind(data?.kindCounts, kind, e.shiftKey);
      setKind(next);
      model.setKind(next);
    }
  };

  return (
    <div className="clip-panel" onKeyDown={onKey}>
      <div className="clip-panel-head">
        <input
          ref={search}
          autoFocus
          className="clip-search"
          data-testid="clip-search"
          placeholder="Search what you copied"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setSelected(0);
            model.setQuery(e.target.value);
          }}
        />
        {data?.paused && <span className="clip-paused">Paused</span>}
      </div>
      <KindTabs
        data={data}
        kind={kind}
        onKind={(k) => {
          setKind(k);
          setSelected(0);
          model.setKind(k);
          search.current?.focus();
        }}
      />
      {error && (
        <div className="clip-error" role="alert">
          {error}
        </div>
      )}
      <div className="clip-panel-main">
        <ClipRows
          data={data}
          selected={selected}
          now={now}
          onSelect={(i) => setSelected(i)}
          onActivate={(c, plain) => void paste(c, plain)}
          onPin={(c) => void act("pin", c)}
        />
        <ClipPreview clip={current}>
          {current && <PanelActions clip={current} paste={(plain) => void paste(current, plain)} act={(what) => void act(what, current)} />}
        </ClipPreview>
      </div>
      <div className="clip-panel-foot">
        {data ? `${data.total} clips kept for ${data.keepDays} days` : "Loading…"} · ↑↓ choose · Tab kinds · Esc close
      </div>
    </div>
  );
}

// The panel's fault card: shown instead of a view that failed to draw.
class PanelBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  private retry = () => this.setState({ failed: false });
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("Clipboard panel hit a problem while drawing:", error);
  }
  componentDidMount() {
    window.addEventListener("focus", this.retry);
  }
  componentWillUnmount() {
    window.removeEventListener("focus", this.retry);
  }
  render() {
    if (!this.state.failed) return this.props.children;
    const close = () =>
      commands.clipboardClose().catch((e: unknown) => console.error("Clipboard panel's Close hit a problem:", e));
    return (
      <div className="clip-fault" onKeyDown={(e) => e.key === "Escape" && void close()}>
        <h2>The clipboard panel hit a problem</h2>
        <p>Close it and open it again with its key.</p>
        <button autoFocus onClick={() => void close()}>
          Close
        </button>
      </div>
    );
  }
}

function start() {
  try {
    applyTheme(localStorage.getItem("vakro.theme"));
  } catch {
    applyTheme("system");
  }
  commands
    .getAppSettings()
    .then((r) => {
      if (r.status === "ok") applyTheme(r.data.theme ?? "system");
    })
    .catch((e: unknown) => console.error("Failed to sync theme from settings:", e));
  const root = document.getElementById("root");
  if (root)
    createRoot(root).render(
      <StrictMode>
        <PanelBoundary>
          <PastePanel />
        </PanelBoundary>
      </StrictMode>,
    );
  void commands.clipboardWindowReady().catch((e: unknown) => console.error("The panel could not say it is ready:", e));
}

if (typeof document !== "undefined" && document.getElementById("root")) start();

// The main window's Clipboard view: the clipboard history with search and kind tabs, the selected
// clip with copy, open, pin and delete, and the history's own settings (on or off, pause until
// quit, how long and how many clips are kept, clear). Shares its list with the paste panel.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands, type Clip, type ClipKind, type ClipboardSettings, type PanelData } from "../bridge/commands";
import { errorText } from "../app/text";
import { subscribe, useCommand } from "../bridge/hooks";
import { ClipPreview, ClipRows, KindTabs } from "./ClipList";
import { ClipQuery, bytesText, canEdit, canOpen, keepSelection, loadPanelData, moveSelection } from "./logic";

type Answer = Promise<{ status: "ok" } | { status: "error"; error: string }>;

interface SettingsProps {
  settings: ClipboardSettings | null;
  paused: boolean;
  save: (next: ClipboardSettings) => void;
  pause: (on: boolean) => void;
  clear: () => void;
}

// The history's own settings: on or off, paused until quit, how long and how many, and clear.
function HistorySettings({ settings, paused, save, pause, clear }: SettingsProps) {
  return (
    <div className="clipboard-view-settings">
      <label>
        <input
          type="checkbox"
          checked={settings?.enabled ?? true}
          disabled={!settings}
          onChange={(e) => settings && save({ ...settings, enabled: e.target.checked })}
        />
        Keep what I copy
      </label>
      <label>
        <input
          type="checkbox"
          checked={paused}
          onChange={(e) => pause(e.target.checked)}
        />
        Pause until Pravik quits
      </label>
      <label>
        Keep for
        <select
          value={settings?.keepDays ?? 30}
          disabled={!settings}
          onChange={(e) => settings && save({ ...settings, keepDays: Number(e.target.value) })}
        >
          {[1, 7, 30, 90, 365].map((d) => (
            <option key={d} value={d}>
              {d === 1 ? "1 day" : `${d} days`}
            </option>
          ))}
        </select>
      </label>
      <label>
        At most
        <select
          value={settings?.maxItems ?? 1000}
          disabled={!settings}
          onChange={(e) => settings && save({ ...settings, maxItems: Number(e.target.value) })}
        >
          {[100, 500, 1000, 5000].map((n) => (
            <option key={n} value={n}>
              {n} clips
            </option>
          ))}
        </select>
      </label>
      <button onClick={clear}>Clear history</button>
    </div>
  );
}

// The selected clip's actions: copy, open or edit where it can be, pin and delete.
function ClipActions({ clip, run }: { clip: Clip; run: (p: Answer, done?: string) => void }) {
  return (
    <div className="clip-actions">
      <button className="primary" onClick={() => run(commands.clipboardCopy(clip.id), "Copied.")}>
        Copy
      </button>
      {canOpen(clip) && <button onClick={() => run(commands.clipboardOpen(clip.id))}>Open</button>}
      {canEdit(clip) && <button onClick={() => run(commands.clipboardEdit(clip.id))}>Edit</button>}
      <button onClick={() => run(commands.clipboardSetPinned(clip.id, !clip.pinned))}>{clip.pinned ? "Unpin" : "Pin"}</button>
      <button onClick={() => run(commands.clipboardDelete(clip.id))}>Delete</button>
    </div>
  );
}

export function ClipboardView() {
  const [data, setData] = useState<PanelData | null>(null);
  const settingsRead = useCommand(() => commands.getClipboardSettings(), []);
  // The settings as changed here, over what was read.
  const [changedSettings, setSettings] = useState<ClipboardSettings | null>(null);
  const settings = changedSettings ?? settingsRead.data ?? null;
  const [notice, setNotice] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<ClipKind | null>(null);
  const [selected, setSelected] = useState(0);
  const [now, setNow] = useState(() => Date.now() / 1000);
  const selectedClip = useRef<Clip | null>(null);

  const model = useMemo(
    () =>
      new ClipQuery(
        loadPanelData,
        (d) => {
          setData(d);
          setNow(Date.now() / 1000);
          setSelected((i) => keepSelection(selectedClip.current, i, d.clips));
        },
        (m) => setNotice(m),
      ),
    [],
  );

  useEffect(() => {
    void model.reload();
    const off = subscribe("clip-added", () => void model.reload());
    return () => {
      off();
      model.dispose();
    };
  }, [model]);

  const settingsError = settingsRead.error;
  useEffect(() => {
    if (settingsError !== undefined) setNotice(errorText(settingsError));
  }, [settingsError]);

  const clips = data?.clips ?? [];
  const current = selected >= 0 && selected < clips.length ? clips[selected] : null;
  selectedClip.current = current;

  const run = useCallback(
    async (p: Answer, done?: string) => {
      const r = await p;
      setNotice(r.status === "error" ? r.error : (done ?? null));
      void model.reload();
    },
    [model],
  );

  const saveSettings = async (next: ClipboardSettings) => {
    const before = settings;
    setSettings(next);
    const r = await commands.setClipboardSettings(next);
    if (r.status === "error") {
      setSettings(before);
      setNotice("Couldn’t save that change, so it has been put back.");
    } else {
      void model.reload();
    }
  };

  const clear = async () => {
    if (!window.confirm("Delete every clip that is not pinned?")) return;
    const r = await commands.clipboardClear();
    setNotice(r.status === "error" ? r.error : `${r.data} clips deleted; pinned clips stay.`);
    void model.reload();
  };

  return (
    <section className="clipboard-view" data-testid="clipboard-view">
      <header className="clipboard-view-head">
        <h1>Clipboard</h1>
        <span className="clipboard-view-totals">
          {data ? `${data.total} clips · ${bytesText(data.bytes)}` : "…"}
        </span>
      </header>
      <HistorySettings
        settings={settings}
        paused={data?.paused ?? false}
        save={(next) => void saveSettings(next)}
        pause={(on) => void commands.clipboardSetPaused(on).then(() => model.reload())}
        clear={() => void clear()}
      />
      {notice && (
        <div className="clip-error" role="status">
          {notice}
        </div>
      )}
      <input
        className="clip-search"
        placeholder="Search what you copied"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setSelected(0);
          model.setQuery(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            setSelected((i) => moveSelection(i, clips.length, e.key));
          }
        }}
      />
      <KindTabs
        data={data}
        kind={kind}
        onKind={(k) => {
          setKind(k);
          setSelected(0);
          model.setKind(k);
        }}
      />
      <div className="clipboard-view-main">
        <ClipRows
          data={data}
          selected={selected}
          now={now}
          onSelect={setSelected}
          onActivate={(c) => void run(commands.clipboardCopy(c.id), "Copied.")}
          onPin={(c) => void run(commands.clipboardSetPinned(c.id, !c.pinned))}
        />
        <ClipPreview clip={current}>
          {current && <ClipActions clip={current} run={(p, done) => void run(p, done)} />}
        </ClipPreview>
      </div>
    </section>
  );
}

// Settings, Folders and logs, and Updates: where Pravik keeps its files, how much it logs, and
// whether it looks for new versions.
import { useEffect, useRef, useState } from "react";
import { useCommand } from "../bridge/hooks";
import { dataOf } from "../bridge/invoke";
import { commands, type LogLevel } from "../bridge/commands";
import { LOG_LEVELS, logLine, runChange, withLine, type LogLine } from "./logic";
import { listen } from "../bridge/events";
import { useSettings } from "./store";
import { Group, Row, SelectRow, SwitchRow } from "./ui";
import { copyText, errorText } from "../app/text";

// Read once, when the group is shown.
function usePath(read: () => Promise<{ status: "ok"; data: string } | { status: "error"; error: string }>) {
  const r = useCommand(() => dataOf(read()), []);
  return { path: r.data ?? null, error: r.error === undefined ? null : errorText(r.error) };
}

export function FoldersGroup() {
  const { settings: s, save, notify } = useSettings();
  const data = usePath(() => commands.getAppDirPath());
  const logs = usePath(() => commands.getLogDirPath());
  const portable = useCommand(() => commands.isPortable(), []).data === true;
  const open = (call: () => Promise<unknown>) =>
    void runChange(call).then((r) => {
      if (!r.ok) notify(`The folder did not open: ${r.error}`);
    });
  const shown = (p: { path: string | null; error: string | null }) => (p.error ? `Not available: ${p.error}` : p.path ?? "…");
  return (
    <>
      <Group title="Folders" description={portable ? "This copy of Pravik is portable: it keeps everything next to itself." : undefined}>
        <Row
          label="Data folder"
          description={<span className="st-path">{shown(data)}</span>}
          control={
            <button className="btn" onClick={() => open(() => commands.openAppDataDir())}>
              Open
            </button>
          }
        />
        <Row
          label="Recordings"
          description="The audio of your dictations."
          control={
            <button className="btn" onClick={() => open(() => commands.openRecordingsFolder())}>
              Open
            </button>
          }
        />
        <Row
          label="Logs"
          description={<span className="st-path">{shown(logs)}</span>}
          control={
            <button className="btn" onClick={() => open(() => commands.openLogDir())}>
              Open
            </button>
          }
        />
      </Group>
      <Group title="Logging">
        <SelectRow
          label="Log detail"
          description="How much goes into the log file. More detail helps when you report a problem."
          value={s.log_level ?? "debug"}
          choices={LOG_LEVELS}
          onChange={(v) => void save({ log_level: v as LogLevel }, () => commands.setLogLevel(v as LogLevel))}
        />
        <SwitchRow
          label="Debug mode"
          description="Shows extra options for finding problems."
          checked={s.debug_mode === true}
          onChange={(v) => void save({ debug_mode: v }, () => commands.changeDebugModeSetting(v))}
        />
      </Group>
      {s.debug_mode === true && <LogView />}
    </>
  );
}

// The newest log lines, kept for the page's life from the first time the view is shown, so that
// leaving Settings and coming back keeps what was logged meanwhile.
let kept: LogLine[] = [];
const keptWatchers = new Set<(lines: LogLine[]) => void>();
let following = false;

function followLog(): void {
  if (following) return;
  following = true;
  listen("log://log", (m) => {
    const line = logLine(m.payload);
    if (!line) return;
    kept = withLine(kept, line);
    for (const fn of keptWatchers) fn(kept);
  }).catch((e: unknown) => {
    following = false;
    console.error("Could not follow the log:", e);
  });
}

function LogView() {
  const { notify } = useSettings();
  const [lines, setLines] = useState<LogLine[]>(kept);
  const box = useRef<HTMLPreElement | null>(null);
  useEffect(() => {
    followLog();
    keptWatchers.add(setLines);
    return () => {
      keptWatchers.delete(setLines);
    };
  }, []);
  useEffect(() => {
    const el = box.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 40) el.scrollTop = el.scrollHeight;
  }, [lines]);
  const clear = () => {
    kept = [];
    setLines(kept);
  };
  const text = lines.map((l) => `${l.level.toUpperCase().padEnd(5)} ${l.message}`).join("\n");
  return (
    <Group title="Recent log lines" description="What Pravik logs while debug mode is on, newest last.">
      <div className="st-row st-log">
        <pre ref={box} className="st-log-lines" aria-label="Recent log lines">
          {lines.length ? text : "Nothing logged yet."}
        </pre>
        <span className="st-buttons st-end">
          <button className="btn" disabled={!lines.length} onClick={clear}>
            Clear
          </button>
          <button
            className="btn"
            disabled={!lines.length}
            onClick={() =>
              copyText(text)
                .catch((e: unknown) => notify(`The lines could not be copied: ${errorText(e)}`))
            }
          >
            Copy
          </button>
        </span>
      </div>
    </Group>
  );
}

// The checks themselves, the ready update and its install live in the updates group drawn above
// this one; here only what the user sees after an update.
export function WhatsNewGroup() {
  const { settings: s, save } = useSettings();
  return (
    <Group title="After an update">
      <SwitchRow
        label="Show what’s new after an update"
        checked={s.show_whats_new_on_update !== false}
        onChange={(v) =>
          void save({ show_whats_new_on_update: v }, () => commands.changeShowWhatsNewOnUpdateSetting(v))
        }
      />
    </Group>
  );
}

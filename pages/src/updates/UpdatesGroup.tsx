// Settings, "Updates": the ready update with its notes and "Restart to update", the check the user
// can start, and the automatic-check switch. Release notes and their picture come from the feed:
// they are shown as plain text and an image, never as markup.
import { useEffect, useRef, useState } from "react";
import { commands } from "../bridge/commands";
import { useCommand } from "../bridge/hooks";
import { invoke } from "../bridge/invoke";
import { TEXT, pictureType } from "./logic";
import { checkNow, updates } from "./store";
import { ButtonRow, Group, Row, SwitchRow } from "../settings/ui";
import "./updates.css";

function useUpdates() {
  const [, force] = useState(0);
  useEffect(() => updates.subscribe(() => force((n) => n + 1)), []);
  return updates;
}

// The picture's bytes as read for its path; none where it is no picture or cannot be read.
async function readPicture(path: string): Promise<{ path: string; blob: Blob } | null> {
  const type = pictureType(path);
  if (!type) return null;
  try {
    const bytes = await invoke<number[]>("plugin:fs|read_file", { path, options: {} });
    return { path, blob: new Blob([new Uint8Array(bytes)], { type }) };
  } catch {
    return null;
  }
}

function Picture({ path }: { path: string }) {
  const [url, setUrl] = useState<string | null>(null);
  const read = useCommand(() => readPicture(path), [path]).data;
  const picture = read && read.path === path ? read : null;
  useEffect(() => {
    if (!picture) return setUrl(null);
    const made = URL.createObjectURL(picture.blob);
    setUrl(made);
    return () => URL.revokeObjectURL(made);
  }, [picture]);
  return url ? <img className="up-picture" src={url} alt="" /> : null;
}

export function UpdatesGroup({ focus = false }: { focus?: boolean }) {
  const store = useUpdates();
  const here = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (focus) here.current?.scrollIntoView({ block: "start" });
  }, [focus]);
  const locked =
    useCommand(
      () =>
        commands
          .isUpdateChecksLocked()
          .then((v) => v === true)
          .catch(() => false),
      [],
    ).data ?? null;
  const autoRead = useCommand(() => commands.getAppSettings().then((r) => (r.status === "ok" ? r.data.update_checks_enabled !== false : null)), []);
  // The switch as turned here, over what was read.
  const [turned, setAuto] = useState<boolean | null>(null);
  const auto = turned ?? autoRead.data ?? null;
  const { ready, installing } = store.state;
  // A build that cannot update itself says so once, and offers nothing it could not do.
  const unavailable = store.state.unavailable ?? null;
  return (
    <div className="up-group" id="updates" ref={here}>
      <Group title={TEXT.title}>
        {store.message && (
          <p className="up-message" role="status">
            {store.message}
          </p>
        )}
        {ready && (
          <div className="up-ready" data-testid="update-ready">
            <Row
              label={TEXT.readyTitle(ready.version)}
              description={TEXT.readyHint}
              control={
                <button
                  className="btn up-primary"
                  disabled={installing}
                  onClick={() => void store.install(() => commands.updateInstall())}
                >
                  {installing ? TEXT.installing : TEXT.restart}
                </button>
              }
            />
            {(ready.notes || ready.picture) && (
              <div className="up-notes">
                <h3>{TEXT.notesTitle}</h3>
                {ready.picture && <Picture path={ready.picture} />}
                {ready.notes && <p className="up-notes-text">{ready.notes}</p>}
              </div>
            )}
          </div>
        )}
        {locked || unavailable ? (
          <Row
            label={TEXT.checkTitle}
            description={<span data-testid="updates-unavailable">{locked ? TEXT.locked : unavailable}</span>}
            disabled
          />
        ) : (
          <>
            <ButtonRow
              label={TEXT.checkTitle}
              description={TEXT.checkHint}
              button={store.checking ? TEXT.checking : TEXT.checkButton}
              disabled={store.checking || installing}
              onClick={() => void store.check(checkNow)}
            />
            {auto !== null && (
              <SwitchRow
                label={TEXT.autoTitle}
                checked={auto}
                onChange={(want) => {
                  setAuto(want);
                  void commands.changeUpdateChecksSetting(want).then((r) => {
                    if (r.status === "error") {
                      setAuto(!want);
                      store.say(r.error);
                    }
                  });
                }}
              />
            )}
          </>
        )}
      </Group>
    </div>
  );
}

// The sidebar's notice while an update waits: one button that opens the updates group.
export function UpdateNotice({ onOpen }: { onOpen: () => void }) {
  const store = useUpdates();
  const ready = store.state.ready;
  if (!ready) return null;
  return (
    <button className="up-notice" onClick={onOpen} data-testid="update-notice">
      <span className="up-dot" aria-hidden="true" />
      {TEXT.sidebar(ready.version)}
    </button>
  );
}

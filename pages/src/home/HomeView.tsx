// The Home view: how to dictate, the totals so far, the model in use and where the data lives.
// It reads again after every dictation, model change and setting change.
import { useState } from "react";
import { commands } from "../bridge/commands";
import { errorText } from "../app/text";
import type { EventName } from "../bridge/events";
import { useCommand, useEvents } from "../bridge/hooks";
import { countText, greeting, keyRow, readHome, timeSavedText, welcomeLine, type HomeData } from "./logic";
import "./home.css";

const REFRESH_ON: EventName[] = ["settings-changed", "model-state-changed", "models-updated", "model-deleted", "history-update-payload"];

export function HomeView() {
  const home = useCommand(readHome, []);
  useEvents(REFRESH_ON, home.reload);
  const data: HomeData | null = home.data ?? null;
  const [openError, setOpenError] = useState<string | null>(null);

  const stats = data?.stats ?? null;
  const line = data ? welcomeLine(data.binding, data.key) : null;
  const row = data ? keyRow(data.binding, data.key) : null;
  return (
    <section className="home-view">
      <div className="home-hero">
        <h1>Welcome to Pravik</h1>
        <p className="home-how" data-testid="home-how">
          {line ? (
            <>
              {line.lead}
              {line.caps.length ? <Keys caps={line.caps} /> : null}
              {line.rest}
            </>
          ) : (
            "\u00a0"
          )}
        </p>
      </div>

      <div className="home-stats" data-testid="home-stats">
        <Stat label="Words dictated" value={data ? countText(stats?.total_words) : ""} />
        <Stat label="Dictations" value={data ? countText(stats?.total_dictations) : ""} />
        <Stat label="Time saved" value={data ? timeSavedText(stats?.minutes_saved, stats?.total_dictations ?? 0) : ""} />
      </div>
      <p className="home-muted home-week">{data ? greeting(stats) : "\u00a0"}</p>

      <ul className="home-card">
        <li className="home-row">
          <div className="home-row-text">
            <div className="home-row-title">Speech model</div>
            <div className="home-muted">Choose and download models under Speech models.</div>
          </div>
          <div className="home-row-value" data-testid="home-model">
            <span className="home-model-name" title={data?.modelName ?? undefined}>
              {data ? (data.modelName ?? (data.modelId ? data.modelId : "None chosen")) : ""}
            </span>
            {data && data.modelName ? <span className={data.modelLoaded ? "home-pill home-ok" : "home-pill"}>{data.modelLoaded ? "Loaded" : "Loads when needed"}</span> : null}
          </div>
        </li>
        <li className="home-row">
          <div className="home-row-text">
            <div className="home-row-title">Dictation key</div>
            <div className="home-muted">{row?.note ?? "\u00a0"}</div>
          </div>
          <div className="home-row-value" data-testid="home-key">
            {row ? row.caps.length ? <Keys caps={row.caps} /> : row.value : ""}
          </div>
        </li>
        <li className="home-row">
          <div className="home-row-text">
            <div className="home-row-title">Data folder</div>
            <div className="home-muted home-path" id="app-dir" data-testid="app-dir" title={data?.dataDir ?? undefined}>
              {data ? (data.dataDir ?? "Not available") : "\u00a0"}
            </div>
            {openError ? <div className="home-error">Couldn’t open the folder: {openError}</div> : null}
          </div>
          <button
            className="home-button"
            disabled={!data?.dataDir}
            onClick={() => {
              setOpenError(null);
              commands
                .openAppDataDir()
                .then((r) => {
                  if (r.status === "error") setOpenError(r.error);
                })
                .catch((e: unknown) => setOpenError(errorText(e)));
            }}
          >
            Open
          </button>
        </li>
      </ul>
    </section>
  );
}

function Stat({ label, value }: { label: string; value: string }) {
  return (
    <div className="home-stat">
      <div className="home-stat-value">{value || "\u00a0"}</div>
      <div className="home-stat-label">{label}</div>
    </div>
  );
}

function Keys({ caps }: { caps: string[] }) {
  return (
    <span className="home-keys">
      {caps.map((k, i) => (
        <kbd key={i}>{k}</kbd>
      ))}
    </span>
  );
}

// Settings, Dictation, "Where speech becomes text": this computer's model or Deepgram with the
// user's own key (checked before it is kept, shown only by its last four characters), the problem
// with the key until it is fixed, what steps in when the cloud can't, and the Pravik minutes with
// their balance and history. It reads `cloud_state` again whenever the native side sends
// "cloud-changed". A failed command says so once, beside the key.
import { useState } from "react";
import { commands, type CloudState, type MinutesHistory, type SpeechEngine } from "../bridge/commands";
import { useCommand, useEvent } from "../bridge/hooks";
import { MINUTES_ARE, fallbackText, lineText, minutesText, problemText, shownProblems } from "./logic";
import "./cloud.css";

function Engines({ state, choose }: { state: CloudState; choose: (engine: SpeechEngine) => void }) {
  return (
    <div className="cl-choices" role="radiogroup" aria-label="Speech engine">
      <label className={state.engine === "mac" ? "cl-choice chosen" : "cl-choice"}>
        <input
          type="radio"
          name="engine"
          checked={state.engine === "mac"}
          onChange={() => choose("mac")}
          data-testid="engine-mac"
        />
        <div>
          <strong>This computer</strong>
          <p>
            {state.fallbackModel
              ? `${state.fallbackModel} turns speech into text here; nothing leaves the computer.`
              : state.meanwhileOnMac === "waiting"
                ? "The speech model is still downloading; dictation waits for it."
                : "Download a speech model to dictate without the internet."}
          </p>
        </div>
      </label>
      <label className={state.engine === "deepgram" ? "cl-choice chosen" : "cl-choice"}>
        <input
          type="radio"
          name="engine"
          checked={state.engine === "deepgram"}
          disabled={!state.keyEnding}
          onChange={() => choose("deepgram")}
          data-testid="engine-deepgram"
        />
        <div>
          <strong>Deepgram, with your own key</strong>
          <p>
            The best accuracy, streamed while you hold the key.{" "}
            {state.keyEnding ? fallbackText(state) : "Check a key below to use it."}
          </p>
        </div>
      </label>
    </div>
  );
}

interface KeyProps {
  state: CloudState;
  keyText: string;
  setKey: (key: string) => void;
  busy: boolean;
  error: string | null;
  check: () => void;
  remove: () => void;
}

// The key: its last four characters when one is saved, the field to check another, and what failed.
function KeyCard({ state, keyText: key, setKey, busy, error, check, remove }: KeyProps) {
  return (
    <div className="cl-card">
      <strong>Deepgram key</strong>
      {state.keyEnding ? (
        <div className="cl-row">
          <span className="cl-key" data-testid="key-ending">
            Saved key ending in <code>{state.keyEnding}</code>
          </span>
          <button onClick={remove} data-testid="remove-key">
            Remove
          </button>
        </div>
      ) : (
        <p className="cl-muted">No key saved. The key stays in this computer’s keyring.</p>
      )}
      <div className="cl-row">
        <input
          type="password"
          className="cl-input"
          placeholder={state.keyEnding ? "Paste another key" : "Paste your Deepgram key"}
          value={key}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => setKey(e.target.value)}
          data-testid="key-input"
        />
        <button disabled={busy || key.trim() === ""} onClick={check} data-testid="check-key">
          {busy ? "Checking…" : "Check and use"}
        </button>
      </div>
      {error && (
        <p className="cl-problem" role="alert" data-testid="cloud-error">
          {error}
        </p>
      )}
      {state.keyterms.length > 0 && (
        <p className="cl-muted" data-testid="keyterms">
          Vocabulary words sent with each dictation: {state.keyterms.join(", ")}
        </p>
      )}
    </div>
  );
}

// The Pravik minutes: what they are, the balance, and their history page by page.
function Minutes({ state }: { state: CloudState }) {
  const [history, setHistory] = useState<MinutesHistory | null>(null);
  const [historyError, setHistoryError] = useState<string | null>(null);
  const loadHistory = (before: number | null) => {
    setHistoryError(null);
    void commands.minutesRefresh().then(() => undefined);
    void commands.minutesHistory(before).then((r) => {
      if (r.status === "error") {
        setHistoryError(problemText(r.error));
        return;
      }
      setHistory((old) => (before !== null && old ? { ...r.data, lines: [...old.lines, ...r.data.lines] } : r.data));
    });
  };
  return (
    <div className="cl-card">
      <div className="cl-row cl-spread">
        <div>
          <strong>Pravik minutes</strong>
          <p className="cl-muted" data-testid="minutes-are">
            {MINUTES_ARE}
          </p>
        </div>
        <span className={state.minutes.problem ? "cl-balance empty" : "cl-balance"} data-testid="minutes-left">
          {minutesText(state)}
        </span>
      </div>
      <div className="cl-row">
        <button onClick={() => loadHistory(null)} data-testid="minutes-history">
          {history ? "Refresh history" : "Show history"}
        </button>
      </div>
      {historyError && <p className="cl-problem">{historyError}</p>}
      {history && (
        <div className="cl-history" data-testid="history-lines">
          <p className="cl-muted">
            Used {Math.round(history.totals.used / 60)} min, given back {Math.round(history.totals.givenBack / 60)}{" "}
            min.
          </p>
          {history.lines.length === 0 ? (
            <p className="cl-muted">Nothing yet.</p>
          ) : (
            <table className="cl-lines">
              <tbody>
                {history.lines.map((l) => {
                  const [when, kind, amount] = lineText(l).split("  ");
                  return (
                    <tr key={l.id}>
                      <td>{when}</td>
                      <td>{kind}</td>
                      <td className={l.seconds < 0 ? "cl-used" : "cl-given"}>{amount}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
          {history.next !== null && <button onClick={() => loadHistory(history.next)}>Older</button>}
        </div>
      )}
    </div>
  );
}

function readState(): Promise<CloudState> {
  return commands.cloudState().catch((e: unknown) => {
    console.error("Could not read the cloud state:", e);
    throw e;
  });
}

export function CloudGroup() {
  const cloud = useCommand(readState, []);
  const refresh = cloud.reload;
  useEvent("cloud-changed", refresh);
  const state = cloud.data ?? null;
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const fail = (name: string) => setError(problemText(name) ?? name);

  const choose = (engine: SpeechEngine) => {
    setError(null);
    void commands.cloudChoose(engine).then((r) => {
      if (r.status === "error") fail(r.error);
      refresh();
    });
  };

  const check = () => {
    setBusy(true);
    setError(null);
    void commands
      .cloudCheckKey(key)
      .then((r) => {
        if (r.status === "error") fail(r.error);
        else setKey("");
        refresh();
      })
      .finally(() => setBusy(false));
  };

  const remove = () => {
    setError(null);
    void commands.cloudRemoveKey().then((r) => {
      if (r.status === "error") fail(r.error);
      refresh();
    });
  };

  if (!state) return null;
  const { problem } = shownProblems(problemText(state.problem), error);
  return (
    <section className="cl-group" aria-label="Where speech becomes text" data-testid="cloud-group">
      <h2>Where speech becomes text</h2>
      <Engines state={state} choose={choose} />
      {state.languageNotInCloud && (
        <p className="cl-note" data-testid="language-not-in-cloud">
          Deepgram doesn’t offer the language chosen for dictation, so this computer does dictation in it.
        </p>
      )}
      {problem && (
        <p className="cl-problem" role="alert" data-testid="cloud-problem">
          {problem}
        </p>
      )}
      <KeyCard state={state} keyText={key} setKey={setKey} busy={busy} error={error} check={check} remove={remove} />
      <Minutes state={state} />
    </section>
  );
}

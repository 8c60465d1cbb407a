// The set-up's speech model step: the models that fit this computer and language, and whether
// Pravik minutes tidy the text in the cloud.
import { MINUTES_ARE } from "../../cloud/logic";
import { freeMinutesText, modelLine, type ModelEntry, type SetupEngine, type SetupModelState } from "../logic";

export function ModelStep({
  options,
  selection,
  setupModel,
  onPick,
  engine,
  freeMinutes,
  onEngine,
}: {
  options: ModelEntry[];
  selection: ModelEntry | null;
  setupModel: SetupModelState | null;
  onPick: (id: string) => void;
  engine: SetupEngine;
  freeMinutes: number;
  onEngine: (e: SetupEngine) => void;
}) {
  return (
    <div className="su-body">
      <h1>Choose your speech model</h1>
      <div className="su-choices" role="radiogroup" aria-label="Whether the text is tidied in the cloud">
        {(
          [
            ["mac", "Only on this computer", "Your voice and your text never leave it"],
            ["minutes", "With Pravik minutes", freeMinutesText(freeMinutes)],
          ] as const
        ).map(([e, title, line]) => (
          <button
            key={e}
            className={engine === e ? "su-choice active" : "su-choice"}
            role="radio"
            aria-checked={engine === e}
            onClick={() => onEngine(e)}
            data-engine={e}
          >
            <strong>{title}</strong>
            <span>{line}</span>
          </button>
        ))}
      </div>
      {engine === "minutes" ? (
        <p className="su-note" data-testid="minutes-are">
          {MINUTES_ARE}
        </p>
      ) : null}
      <p className="su-lead">The speech model on this computer:</p>
      {options.length === 0 ? (
        <p className="su-error">No speech model fits this language yet. Go back and choose another language.</p>
      ) : (
        <div className="su-models">
          {options.map((m) => {
            const on = selection?.id === m.id;
            const downloading = setupModel?.model === m.id && setupModel.state === "downloading";
            return (
              <button key={m.id} className={on ? "su-model active" : "su-model"} onClick={() => onPick(m.id)} data-model={m.id}>
                <span className="su-radio" aria-hidden="true" />
                <span className="su-model-text">
                  <strong>{m.name ?? m.id}</strong>
                  <span>{modelLine(m, downloading)}</span>
                </span>
              </button>
            );
          })}
        </div>
      )}
      {setupModel?.state === "failed" ? (
        <p className="su-error">The download failed. Check your connection and press Continue to try again.</p>
      ) : null}
    </div>
  );
}

// The pictures and copied texts of a practice, in the order they stand among the words.

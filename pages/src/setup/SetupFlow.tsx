// The first-run set-up: welcome, permissions, language, speech model, a practice dictation with the
// real shortcut, the capture tools and a summary of the shortcuts. The flow's state and its work
// with the native side are useSetupFlow's and the practice's usePractice's; this page shows the
// current step with its buttons.
import type { ReactNode } from "react";
import { STEPS, mainButtonText, previousStep, stepNumber, type SetupMode, type Step } from "./logic";
import { useSetupFlow } from "./useSetupFlow";
import { usePractice } from "./usePractice";
import { Welcome } from "./steps/Welcome";
import { Permissions } from "./steps/Permissions";
import { Language } from "./steps/Language";
import { ModelStep } from "./steps/ModelStep";
import { Dictate } from "./steps/Dictate";
import { Capture } from "./steps/Capture";
import { Finish } from "./steps/Finish";
import { useCommand } from "../bridge/hooks";
import { readDesktopKeys } from "../app/dictationKey";
import "./setup.css";

export type { SetupMode };

export function SetupFlow({
  mode,
  start,
  onDone,
}: {
  mode: SetupMode;
  start: Step;
  onDone: (how: { skipped: boolean }) => void;
}) {
  const { state: s, dispatch, choice, actions } = useSetupFlow(mode, start, onDone);
  const { step, busy, settings } = s;
  const practice = usePractice({
    practising: step === "dictate" && s.setupModel !== null && s.setupModel.state !== "downloading",
    cloud: s.engineInEffect === "minutes",
    settings,
    perms: s.perms,
  });

  // Read again at each step: the set-up starts the shortcuts on its way.
  const keys = useCommand(readDesktopKeys, [step]).data ?? null;
  const dictationKey = keys?.dictation ?? null;
  const captureKeys = keys?.capture ?? null;

  let body: ReactNode;
  switch (step) {
    case "welcome":
      body = <Welcome />;
      break;
    case "permissions":
      body = <Permissions perms={s.perms} onOpen={(k) => void actions.openPermission(k)} />;
      break;
    case "language":
      body = (
        <Language
          language={settings?.selected_language ?? "en"}
          busy={busy || !settings}
          onChoose={(l) => void actions.chooseLanguage(l)}
        />
      );
      break;
    case "model":
      body = (
        <ModelStep
          options={choice.options}
          selection={choice.selection}
          setupModel={s.setupModel}
          onPick={(id) => dispatch({ type: "pick", id })}
          engine={s.engine}
          freeMinutes={s.freeMinutes}
          onEngine={(engine) => dispatch({ type: "engine", engine })}
        />
      );
      break;
    case "dictate":
      body = (
        <Dictate
          settings={settings}
          modelState={s.setupModel}
          {...practice}
          onAskScreen={() => void actions.askScreen()}
          dictationKey={dictationKey}
        />
      );
      break;
    case "capture":
      body = <Capture message={s.captureMessage} onTry={(k) => void actions.tryCapture(k)} captureKeys={captureKeys} />;
      break;
    default:
      body = (
        <Finish
          settings={settings}
          openAtLogin={s.openAtLogin}
          onToggle={(on) => dispatch({ type: "open-at-login", on })}
          dictationKey={dictationKey}
        />
      );
  }

  const back = previousStep(step);
  return (
    <div className="su-frame" data-step={step}>
      <header className="su-head">
        <span className="su-brand">Pravik</span>
        <span className="su-progress-text">
          Step {stepNumber(step)} of {STEPS.length}
        </span>
        <span className="su-progress-line" aria-hidden="true">
          <span style={{ width: `${(stepNumber(step) / STEPS.length) * 100}%` }} />
        </span>
      </header>
      <main className="su-main">{body}</main>
      {s.error ? (
        <p className="su-error su-error-bar" role="alert">
          {s.error}
        </p>
      ) : null}
      <footer className="su-foot">
        {back ? (
          <button className="su-button quiet" disabled={busy} onClick={() => dispatch({ type: "go", step: back })}>
            Back
          </button>
        ) : (
          <span />
        )}
        <span className="su-spacer" />
        {step !== "finish" ? (
          <button className="su-button quiet" disabled={busy} onClick={() => void actions.finish(true)}>
            Skip set-up
          </button>
        ) : null}
        <button className="su-button primary" disabled={busy} onClick={() => void actions.goOn()} data-testid="setup-main">
          {mainButtonText(step)}
        </button>
      </footer>
    </div>
  );
}

// The first-run set-up: welcome, permissions, language, speech model, a practice dictation with the
// real shortcut, the capture tools and a summary of the shortcuts. Each step calls the native side
// for what it shows; the flow remembers the step of a first run so that it resumes there.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { commands, type AppSettings } from "../bridge/commands";
import { listen, type UnlistenFn } from "../bridge/events";
import { invoke } from "../bridge/invoke";
import { downloadProblem } from "../models/logic";
import { meterBars } from "../overlay/logic";
import { useEvent } from "../bridge/hooks";
import { errorText } from "../app/text";
import {
  PRACTICE_START,
  STEPS,
  STORED_STEP_KEY,
  currentStage,
  guideStages,
  heldDictation,
  readPieces,
  stageOfAdded,
  modelOptions,
  nextStep,
  practiceReducer,
  previousStep,
  shortcutLabel,
  stepNumber,
  type ModelEntry,
  type Step,
  type SetupEngine,
  type SetupModelState,
} from "./logic";
import { Welcome } from "./steps/Welcome";
import { PERM_TEXT, Permissions, readPerms, type Perms } from "./steps/Permissions";
import { Language } from "./steps/Language";
import { ModelStep } from "./steps/ModelStep";
import { Dictate } from "./steps/Dictate";
import { Capture } from "./steps/Capture";
import { Finish } from "./steps/Finish";
import "./setup.css";

export type SetupMode = "first-run" | "replay";

function store(key: string, value: string | null) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Without storage the flow simply does not resume.
  }
}

// ---- the flow

export function SetupFlow({
  mode,
  start,
  onDone,
}: {
  mode: SetupMode;
  start: Step;
  onDone: (how: { skipped: boolean }) => void;
}) {
  const [step, setStep] = useState<Step>(start);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [perms, setPerms] = useState<Perms | null>(null);
  const [models, setModels] = useState<ModelEntry[] | null>(null);
  const [memory, setMemory] = useState<number | null | undefined>(undefined);
  const [setupModel, setSetupModel] = useState<SetupModelState | null>(null);
  const [pick, setPick] = useState<string | null>(null);
  const [captureMessage, setCaptureMessage] = useState<string | null>(null);
  const [openAtLogin, setOpenAtLogin] = useState(mode === "first-run");
  const shortcutsStarted = useRef(false);
  const [engine, setEngine] = useState<SetupEngine>("mac");
  const engineInEffect = useRef<SetupEngine>("mac");
  const [freeMinutes, setFreeMinutes] = useState(60);
  const [actedOn, setActedOn] = useState<keyof Perms | null>(null);

  const loadSettings = useCallback(async () => {
    const r = await commands.getAppSettings();
    if (r.status === "ok") {
      setSettings(r.data);
      if (mode === "replay") setOpenAtLogin(r.data.autostart_enabled === true);
    }
    return r;
  }, [mode]);

  useEffect(() => {
    void loadSettings().catch(() => undefined);
    void readPerms().then(setPerms);
    commands
      .getAvailableModels()
      .then((r) => setModels(r.status === "ok" ? (r.data as ModelEntry[]) : []))
      .catch(() => setModels([]));
    commands
      .onboardingMemoryGib()
      .then(setMemory)
      .catch(() => setMemory(null));
    commands
      .onboardingModel()
      .then((m) => setSetupModel((m as SetupModelState) ?? null))
      .catch(() => setSetupModel({ state: "none" }));
    commands
      .cloudState()
      .then((c) => {
        setFreeMinutes(c.minutes.minutesLeft ?? 60);
        // A replay starts at the engine in effect; the user's own key is not offered here.
        const now: SetupEngine = (c.engine as string) === "minutes" ? "minutes" : "mac";
        engineInEffect.current = now;
        if (mode === "replay") setEngine(now);
      })
      .catch((e: unknown) => console.error("Couldn't read Pravik minutes:", e));
  }, [loadSettings, mode]);

  useEvent("onboarding-model", (m) => setSetupModel(m));
  useEffect(() => {
    const onFocus = () => void readPerms().then(setPerms);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);
  // After the user acted on a permission, its state is read again until it is settled.
  const actedState = actedOn && perms ? perms[actedOn] : null;
  useEffect(() => {
    if (!actedOn || actedState === "allowed" || actedState === "restricted") return;
    const t = window.setInterval(() => void readPerms().then(setPerms), 750);
    return () => window.clearInterval(t);
  }, [actedOn, actedState]);

  // A first run remembers its step so that it resumes there.
  useEffect(() => {
    if (mode === "first-run") store(STORED_STEP_KEY, step);
    setError(null);
  }, [mode, step]);

  const startShortcuts = useCallback(async () => {
    if (shortcutsStarted.current) return;
    const r = await commands.initializeShortcuts();
    if (r.status === "error") throw r.error;
    shortcutsStarted.current = true;
  }, []);
  useEffect(() => {
    if (perms?.accessibility === "allowed" && !shortcutsStarted.current)
      startShortcuts().catch((e: unknown) => {
        console.error("The shortcuts did not start:", e);
        setError("Pravik could not start its shortcuts. Press Continue to try again.");
      });
  }, [perms, startShortcuts]);

  const language = settings?.selected_language ?? "en";
  const choice = useMemo(
    () =>
      modelOptions({
        models: models ?? [],
        currentModel: settings?.selected_model ?? "",
        language,
        memoryGib: memory ?? null,
        pick,
        setupChosen: setupModel?.chosen ? (setupModel.model ?? null) : null,
      }),
    [models, settings, language, memory, pick, setupModel],
  );

  // Nothing is fetched before the user presses Continue: a model of hundreds of megabytes is not
  // downloaded on the way past this step.

  // A first run dictating on this computer goes back to the model step when it has no model to use.
  useEffect(() => {
    if (mode !== "first-run" || (step !== "dictate" && step !== "finish")) return;
    if (engineInEffect.current !== "mac" || !setupModel || setupModel.state === "downloading") return;
    if (models === null || !settings) return;
    const downloaded = (id: string | null | undefined) => !!id && models.some((m) => m.id === id && m.is_downloaded);
    let gone = false;
    void commands
      .getCurrentModel()
      .then((r) => (r.status === "ok" ? r.data : null))
      .catch(() => null)
      .then((current) => {
        if (!gone && !downloaded(current) && !downloaded(settings.selected_model)) setStep("model");
      });
    return () => {
      gone = true;
    };
  }, [mode, step, setupModel, models, settings]);

  // ---- the practice dictation
  const [practice, dispatch] = useReducer(practiceReducer, PRACTICE_START);
  const { stage, text: practiceText, held, nothing } = practice;
  const [bars, setBars] = useState<number[]>(() => meterBars([]));
  const token = useRef(0);
  const lastRelease = useRef<number | null>(null);
  const handsFree = useRef(false);
  const upTimer = useRef<number | null>(null);
  const [practiceRound, setPracticeRound] = useState(0);
  const [drawing, setDrawing] = useState("off");
  const [captureKeys, setCaptureKeys] = useState<Record<string, string>>({});
  const { done: guideDone, skipped: guideSkipped, added: addedPieces, result: resultPieces } = practice;

  const practising = step === "dictate" && setupModel !== null && setupModel.state !== "downloading";
  // What the guide offers: the marker's way of drawing and the screenshot keys, read when the
  // practice is shown.
  useEffect(() => {
    if (!practising) return;
    let gone = false;
    void commands
      .onboardingDrawing()
      .then((d) => !gone && setDrawing(typeof d === "string" ? d : "off"))
      .catch(() => undefined);
    void commands
      .captureShortcuts()
      .then((list) => {
        if (gone) return;
        const keys: Record<string, string> = {};
        for (const c of list) keys[c.id] = c.current_binding;
        setCaptureKeys(keys);
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [practising, practiceRound]);
  const pushToTalk = settings?.shortcut_activation === "push_to_talk";
  const stages = guideStages({ pushToTalk, drawing, screenshotKeys: !!captureKeys.quick_screenshot });
  const guide = {
    stages,
    current: currentStage(stages, stage === "recording", guideDone, guideSkipped),
    done: guideDone,
    markerKeys: shortcutLabel(captureKeys.marker_draw),
    drawing,
    shotKeys: shortcutLabel(captureKeys.quick_screenshot),
    screenAllowed: perms?.screen !== "off",
  };
  const practiceCloud = engineInEffect.current === "minutes";
  useEffect(() => {
    if (!practising) return;
    let gone = false;
    const subs: Promise<UnlistenFn>[] = [];
    const mine = (p: unknown) => Array.isArray(p) && p[0] === token.current;
    subs.push(
      listen("onboarding-shortcut-pressed", (m) => {
        if (m.payload) {
          if (upTimer.current !== null) window.clearTimeout(upTimer.current);
        } else {
          lastRelease.current = Date.now();
          upTimer.current = window.setTimeout(() => {
            handsFree.current = true;
          }, 150);
        }
      }),
    );
    subs.push(
      listen("onboarding-recording", (m) => {
        if (!mine(m.payload)) return;
        const on = (m.payload as unknown[])[1] === true;
        if (on) {
          handsFree.current = false;
          dispatch({ type: "recording", on: true });
        } else {
          dispatch({ type: "recording", on: false, held: heldDictation(Date.now(), lastRelease.current, handsFree.current) });
        }
      }),
    );
    subs.push(listen("onboarding-mic-level", (m) => setBars(meterBars(m.payload))));
    subs.push(
      listen("onboarding-dictation", (m) => {
        if (!mine(m.payload)) return;
        const p = m.payload;
        dispatch({ type: "dictation", text: p[1], pieces: p.length === 3 ? readPieces(p[2]) : [] });
      }),
    );
    subs.push(
      listen("onboarding-cancelled", (m) => {
        if (m.payload === token.current) dispatch({ type: "cancelled" });
      }),
    );
    subs.push(
      listen("onboarding-added", (m) => {
        if (!mine(m.payload)) return;
        const [, kind, pieces] = m.payload;
        dispatch({ type: "added", pieces: readPieces(pieces), stage: stageOfAdded(kind) });
      }),
    );
    token.current += 1;
    const mineToken = token.current;
    dispatch({ type: "armed" });
    void Promise.all(subs).then(() => {
      if (!gone) void commands.onboardingPractice(mineToken, practiceCloud);
    });
    return () => {
      gone = true;
      for (const s of subs) void s.then((u) => u()).catch(() => undefined);
      void commands.onboardingPractice(0, false);
    };
  }, [practising, practiceRound, practiceCloud]);

  // ---- buttons

  const finish = async (skipped: boolean) => {
    setBusy(true);
    try {
      if (!skipped && step === "finish" && openAtLogin !== (settings?.autostart_enabled === true)) {
        const r = await commands.changeAutostartSetting(openAtLogin);
        if (r.status === "error") throw r.error;
      }
      onDone({ skipped });
    } catch (e) {
      console.error(`Set-up step ${step} failed:`, e);
      setError("Your choice could not be saved. Press Finish again.");
    } finally {
      setBusy(false);
    }
  };

  const goOn = async () => {
    setError(null);
    setBusy(true);
    try {
      if (step === "permissions") {
        const now = await readPerms();
        setPerms(now);
        if (now.microphone !== "allowed" || now.accessibility !== "allowed") {
          setError("Pravik cannot work without a microphone and a way to type. Fix what is marked, then press Continue.");
          return;
        }
        const sim = await commands.initializeInputSimulator();
        if (sim.status === "error") throw sim.error;
        await startShortcuts();
      }
      if (step === "model") {
        if (!choice.selection) {
          setError("Choose a speech model first.");
          return;
        }
        if (engine !== engineInEffect.current) {
          const c = await commands.cloudChoose(engine);
          if (c.status === "error") {
            setError(
              c.error === "noMachine"
                ? "Pravik minutes could not be set up on this computer. Choose a speech model on this computer instead."
                : "Pravik minutes could not be chosen just now. Check the internet connection and press Continue again.",
            );
            return;
          }
          engineInEffect.current = engine;
        }
        const r = await commands.onboardingModelWant(choice.selection.id, true);
        // With the minutes chosen the model only stands in, so a failed download does not stop the flow.
        if (r.status === "error" && engine === "mac") {
          console.error("The set-up's model download did not start:", r.error);
          setError(downloadProblem(choice.selection.name ?? choice.selection.id, "download", r.error));
          return;
        }
        if (r.status === "ok") setSetupModel(r.data as SetupModelState);
      }
      if (step === "finish") {
        await finish(false);
        return;
      }
      const next = nextStep(step);
      if (next) setStep(next);
    } catch (e) {
      console.error(`Set-up step ${step} failed:`, e);
      setError(
        step === "permissions"
          ? "Pravik could not start typing and its shortcuts. Press Continue to try again."
          : "That did not work. Press Continue to try again.",
      );
    } finally {
      setBusy(false);
    }
  };

  const chooseLanguage = async (l: string) => {
    setBusy(true);
    try {
      const r = await commands.changeSelectedLanguageSetting(l);
      if (r.status === "error") throw r.error;
      await loadSettings();
    } catch (e) {
      console.error(`Set-up step ${step} failed:`, e);
      setError("The language could not be saved. Choose it once more.");
    } finally {
      setBusy(false);
    }
  };

  const openPermission = async (kind: keyof Perms) => {
    setActedOn(kind);
    const r = await commands.onboardingOpenPermission(kind).catch((e: unknown) => ({ status: "error" as const, error: errorText(e, "Something went wrong") }));
    if (r.status === "error") {
      console.error(`Could not open the settings for ${kind}:`, r.error);
      setError(PERM_TEXT[kind].off);
    }
  };

  const askScreen = async () => {
    setActedOn("screen");
    await invoke("plugin:macos-permissions|request_screen_recording_permission").catch(() => undefined);
    setPerms(await readPerms());
  };

  const tryCapture = async (kind: string) => {
    setCaptureMessage(null);
    try {
      const r = await commands.captureStart(kind);
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Could not start the capture:", e);
      setCaptureMessage("That capture could not start. Try its shortcut instead, or go on.");
    }
  };

  let body: ReactNode;
  switch (step) {
    case "welcome":
      body = <Welcome />;
      break;
    case "permissions":
      body = <Permissions perms={perms} onOpen={(k) => void openPermission(k)} />;
      break;
    case "language":
      body = <Language language={language} busy={busy || !settings} onChoose={(l) => void chooseLanguage(l)} />;
      break;
    case "model":
      body = (
        <ModelStep
          options={choice.options}
          selection={choice.selection}
          setupModel={setupModel}
          onPick={setPick}
          engine={engine}
          freeMinutes={freeMinutes}
          onEngine={setEngine}
        />
      );
      break;
    case "dictate":
      body = (
        <Dictate
          settings={settings}
          stage={stage}
          text={practiceText}
          held={held}
          nothing={nothing}
          bars={bars}
          modelState={setupModel}
          guide={guide}
          added={addedPieces}
          pieces={resultPieces}
          onSkip={(g) => dispatch({ type: "skip", stage: g })}
          onAskScreen={() => void askScreen()}
          onAgain={() => setPracticeRound((n) => n + 1)}
        />
      );
      break;
    case "capture":
      body = <Capture message={captureMessage} onTry={(k) => void tryCapture(k)} />;
      break;
    default:
      body = <Finish settings={settings} openAtLogin={openAtLogin} onToggle={setOpenAtLogin} />;
  }

  const back = previousStep(step);
  const mainText = step === "welcome" ? "Get started" : step === "finish" ? "Finish" : "Continue";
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
      {error ? (
        <p className="su-error su-error-bar" role="alert">
          {error}
        </p>
      ) : null}
      <footer className="su-foot">
        {back ? (
          <button className="su-button quiet" disabled={busy} onClick={() => setStep(back)}>
            Back
          </button>
        ) : (
          <span />
        )}
        <span className="su-spacer" />
        {step !== "finish" ? (
          <button className="su-button quiet" disabled={busy} onClick={() => void finish(true)}>
            Skip set-up
          </button>
        ) : null}
        <button className="su-button primary" disabled={busy} onClick={() => void goOn()} data-testid="setup-main">
          {mainText}
        </button>
      </footer>
    </div>
  );
}

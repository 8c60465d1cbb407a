// The first-run set-up: welcome, permissions, language, speech model, a practice dictation with the
// real shortcut, the capture tools and a summary of the shortcuts. Each step calls the native side
// for what it shows; the flow remembers the step of a first run so that it resumes there.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { commands, type AppSettings } from "../bridge/commands";
import { listen, type UnlistenFn } from "../bridge/events";
import { invoke } from "../bridge/invoke";
import { pictureUrl } from "../brindlewave/capture/pictureUrl";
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
  modelLine,
  modelOptions,
  nextStep,
  practiceReducer,
  previousStep,
  shortcutLabel,
  stepNumber,
  type GuideStage,
  type ModelEntry,
  type PracticePiece,
  type PracticeStage,
  type Step,
} from "./logic";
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

interface SetupModelState {
  model?: string | null;
  state?: string;
  chosen?: boolean;
}

// ---- steps

function Welcome() {
  return (
    <div className="su-body">
      <h1>Speak, and your words are typed for you</h1>
      <p className="su-lead">
        Pravik turns what you say into text in whatever application is in front: hold or tap your shortcut, speak,
        and the words appear where your cursor is.
      </p>
      <div className="su-example" aria-label="An example">
        <div className="su-example-bar">
          <span />
          <span />
          <span />
        </div>
        <p>
          Hi Sam, thanks for the notes from today. I have added the two changes we talked about and sent the draft to
          the team<span className="su-caret" />
        </p>
      </div>
      <p className="su-note">Setting up takes about two minutes.</p>
    </div>
  );
}

type PermWord = "allowed" | "off" | "ask" | "restricted" | "…";
interface Perms {
  microphone: PermWord;
  accessibility: PermWord;
  screen: PermWord;
  camera: PermWord;
}

async function readPerms(): Promise<Perms> {
  const word = (v: unknown): PermWord => (v === "allowed" || v === "off" || v === "ask" || v === "restricted" ? v : "off");
  const granted = (cmd: string) =>
    invoke<boolean>(`plugin:macos-permissions|${cmd}`)
      .then((ok) => (ok ? "allowed" : "off") as PermWord)
      .catch(() => "off" as PermWord);
  const [microphone, camera, accessibility, screen] = await Promise.all([
    commands.onboardingAvPermission(false).then(word, () => "off" as PermWord),
    commands.onboardingAvPermission(true).then(word, () => "off" as PermWord),
    granted("check_accessibility_permission"),
    granted("check_screen_recording_permission"),
  ]);
  return { microphone, accessibility, screen, camera };
}

const PERM_TEXT: Record<keyof Perms, { title: string; why: string; off: string }> = {
  microphone: {
    title: "Microphone",
    why: "To hear what you say.",
    off: "No microphone was found. Connect one, or check that it is not muted in the sound settings.",
  },
  accessibility: {
    title: "Typing into other applications",
    why: "To paste your words where your cursor is.",
    off: "This desktop does not let Pravik type into other applications. The text will be on the clipboard instead.",
  },
  screen: { title: "Screen", why: "For screenshots and screen recordings.", off: "Screen capture is not available." },
  camera: { title: "Camera", why: "Optional: your picture in screen recordings.", off: "No camera was found." },
};
const OPTIONAL_OFF: Partial<Record<keyof Perms, string>> = {
  camera: "Optional, and no camera was found: recordings go without your picture.",
};

function Permissions({ perms, onOpen }: { perms: Perms | null; onOpen: (kind: keyof Perms) => void }) {
  return (
    <div className="su-body">
      <h1>What Pravik needs</h1>
      <p className="su-lead">On this computer these are checked for you. Anything marked needs your attention.</p>
      <ul className="su-perms">
        {(Object.keys(PERM_TEXT) as (keyof Perms)[]).map((k) => {
          const state = perms ? perms[k] : "…";
          const ok = state === "allowed";
          // The camera is optional: its absence is no problem to fix.
          const optionalOff = state === "off" && OPTIONAL_OFF[k] !== undefined;
          return (
            <li key={k} className={ok ? "ok" : state === "…" || optionalOff ? "" : "off"} data-perm={k} data-state={state}>
              <span className="su-perm-mark" aria-hidden="true">
                {ok ? "✓" : state === "…" ? "…" : optionalOff ? "–" : "!"}
              </span>
              <span className="su-perm-text">
                <strong>{PERM_TEXT[k].title}</strong>
                <span>
                  {state === "off" && OPTIONAL_OFF[k]
                    ? OPTIONAL_OFF[k]
                    : ok || state === "…"
                      ? PERM_TEXT[k].why
                      : PERM_TEXT[k].off}
                </span>
              </span>
              {!ok && !optionalOff && state !== "…" ? (
                <button className="su-link" onClick={() => onOpen(k)}>
                  How to fix
                </button>
              ) : (
                <span className="su-perm-state">{state === "allowed" ? "Ready" : ""}</span>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

const LANGUAGES: [string, string][] = [
  ["en", "English"],
  ["de", "German"],
  ["es", "Spanish"],
  ["fr", "French"],
  ["it", "Italian"],
  ["pt", "Portuguese"],
  ["nl", "Dutch"],
  ["pl", "Polish"],
  ["cs", "Czech"],
  ["sv", "Swedish"],
  ["da", "Danish"],
  ["uk", "Ukrainian"],
  ["ru", "Russian"],
  ["bg", "Bulgarian"],
  ["tr", "Turkish"],
  ["ar", "Arabic"],
  ["he", "Hebrew"],
  ["hi", "Hindi"],
  ["ne", "Nepali"],
  ["ja", "Japanese"],
  ["ko", "Korean"],
  ["zh-Hans", "Chinese (simplified)"],
  ["zh-Hant", "Chinese (traditional)"],
  ["vi", "Vietnamese"],
  ["id", "Indonesian"],
  ["ca", "Catalan"],
];

function Language({ language, busy, onChoose }: { language: string; busy: boolean; onChoose: (l: string) => void }) {
  return (
    <div className="su-body">
      <h1>Which language do you speak?</h1>
      <p className="su-lead">Pravik listens for this language. You can change it later in Settings.</p>
      <div className="su-choices">
        <button className={language === "en" ? "su-choice active" : "su-choice"} disabled={busy} onClick={() => onChoose("en")}>
          <strong>English</strong>
          <span>The best accuracy for English</span>
        </button>
        <button className={language === "auto" ? "su-choice active" : "su-choice"} disabled={busy} onClick={() => onChoose("auto")}>
          <strong>Detect it</strong>
          <span>Pravik finds the language each time</span>
        </button>
      </div>
      <label className="su-select">
        <span>Another language</span>
        <select value={LANGUAGES.some(([c]) => c === language) ? language : ""} disabled={busy} onChange={(e) => onChoose(e.target.value)}>
          <option value="" disabled>
            Choose…
          </option>
          {LANGUAGES.map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}

export type SetupEngine = "mac" | "minutes";

function ModelStep({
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
      <h1>Choose how speech becomes text</h1>
      <div className="su-choices" role="radiogroup" aria-label="Where speech becomes text">
        {(
          [
            ["mac", "On this computer", "Your voice never leaves it"],
            ["minutes", "Pravik minutes", `${freeMinutes === 1 ? "1 free minute" : `${freeMinutes} free minutes`} in the cloud`],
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
      <p className="su-lead">
        {engine === "mac"
          ? "A speech model runs on this computer:"
          : "A speech model on this computer takes over when the minutes run out:"}
      </p>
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
function Pieces({ pieces, withWords }: { pieces: PracticePiece[]; withWords: boolean }) {
  const shown = withWords ? pieces : pieces.filter((p) => p.kind !== "words");
  if (shown.length === 0) return null;
  return (
    <div className={withWords ? "su-pieces" : "su-pieces su-pieces-row"} data-testid={withWords ? "practice-pieces" : "practice-added"}>
      {shown.map((p, i) =>
        p.kind === "words" ? (
          <span key={i} className="su-piece-words">
            {p.text}
          </span>
        ) : p.kind === "screenshot" ? (
          <img key={i} className="su-piece-shot" src={pictureUrl(p.thumb)} alt={`Screenshot ${p.n}`} />
        ) : (
          <span key={i} className="su-piece-text" title="Copied text">
            {p.text}
          </span>
        ),
      )}
    </div>
  );
}

export interface GuideView {
  stages: GuideStage[];
  current: GuideStage;
  done: ReadonlySet<GuideStage>;
  markerKeys: string;
  drawing: string;
  shotKeys: string;
  screenAllowed: boolean;
}

const STAGE_TITLE: Record<GuideStage, string> = {
  tap: "Start",
  draw: "Draw",
  shot: "Screenshot",
  copy: "Copy",
  finish: "Finish",
};

function stageHint(g: GuideView, keys: string, pushToTalk: boolean): string {
  switch (g.current) {
    case "draw":
      return g.drawing === "hold"
        ? "Hold Alt and draw on the screen: the drawing joins your words as a picture."
        : `Press ${g.markerKeys} and draw on the screen: the drawing joins your words as a picture.`;
    case "shot":
      return `Press ${g.shotKeys} to add a screenshot to what you say.`;
    case "copy":
      return "Select some text anywhere and press Ctrl + C: it joins your words.";
    case "finish":
      return pushToTalk ? "Let go of the key when you are done." : `Press ${keys} again when you are done.`;
    default:
      return "";
  }
}

function Dictate({
  settings,
  stage,
  text,
  held,
  nothing,
  bars,
  modelState,
  guide,
  added,
  pieces,
  onSkip,
  onAskScreen,
  onAgain,
}: {
  settings: AppSettings | null;
  stage: PracticeStage;
  text: string;
  held: boolean;
  nothing: boolean;
  bars: number[];
  modelState: SetupModelState | null;
  guide: GuideView;
  added: PracticePiece[];
  pieces: PracticePiece[];
  onSkip: (stage: GuideStage) => void;
  onAskScreen: () => void;
  onAgain: () => void;
}) {
  const binding = settings?.bindings?.transcribe?.current_binding;
  const keys = shortcutLabel(binding);
  const pushToTalk = settings?.shortcut_activation === "push_to_talk";
  if (modelState?.state === "downloading")
    return (
      <div className="su-body">
        <h1>Getting your speech model</h1>
        <p className="su-lead">The practice starts as soon as the model is here.</p>
        <div className="su-progress">
          <span />
        </div>
      </div>
    );
  const needsScreen = (guide.current === "draw" || guide.current === "shot") && !guide.screenAllowed;
  return (
    <div className="su-body">
      <h1>Try it</h1>
      {stage === "done" ? (
        <>
          <p className="su-lead">{held ? "You held the key while you spoke." : "You tapped the key to start and to stop."}</p>
          <blockquote className="su-result" data-testid="practice-text">
            {pieces.some((p) => p.kind !== "words") ? <Pieces pieces={pieces} withWords /> : text}
          </blockquote>
          <p className="su-note">
            In any application the words are pasted where your cursor is
            {pieces.some((p) => p.kind === "screenshot") ? ", with the pictures between them" : ""}.{" "}
            <button className="su-link" onClick={onAgain}>
              Try again
            </button>
          </p>
        </>
      ) : (
        <>
          {guide.stages.length > 2 ? (
            <ol className="su-guide" data-testid="practice-guide" data-stage={stage === "recording" ? guide.current : "tap"}>
              {guide.stages.map((s) => {
                const state =
                  guide.done.has(s) || (s === "tap" && stage === "recording")
                    ? "done"
                  : s === (stage === "recording" ? guide.current : "tap")
                    ? "now"
                    : "later";
                return (
                  <li key={s} className={`su-guide-step ${state}`} data-guide={s}>
                    {state === "done" ? "✓ " : ""}
                    {STAGE_TITLE[s]}
                  </li>
                );
              })}
            </ol>
          ) : null}
          <p className="su-lead">
            {stage === "tap"
              ? pushToTalk
                ? `Hold ${keys} and say a sentence, then let go.`
                : `Press ${keys} and say a sentence.`
              : stage === "recording"
                ? guide.stages.length > 2 && guide.current !== "finish"
                  ? `Listening… ${stageHint(guide, keys, pushToTalk)}`
                  : pushToTalk
                    ? "Listening… let go of the key when you are done."
                    : `Listening… press ${keys} again when you are done.`
                : "Making your text…"}
          </p>
          {stage === "recording" && guide.current !== "finish" && guide.current !== "tap" ? (
            <p className="su-note">
              {needsScreen ? (
                <>
                  Pravik may not capture the screen yet.{" "}
                  <button className="su-link" onClick={onAskScreen}>
                    Allow it
                  </button>{" "}
                </>
              ) : null}
              <button className="su-link" data-testid="guide-skip" onClick={() => onSkip(guide.current)}>
                Skip this
              </button>
            </p>
          ) : null}
          <div className={`su-practice-pill ${stage}`} data-stage={stage}>
            {stage === "working" ? (
              <span className="su-working">Transcribing…</span>
            ) : (
              <span className="su-bars">
                {bars.map((h, i) => (
                  <span key={i} style={{ transform: `scaleY(${stage === "recording" ? h : 0.12})` }} />
                ))}
              </span>
            )}
          </div>
          {stage === "recording" ? <Pieces pieces={added} withWords={false} /> : null}
          <kbd className="su-keys">{keys}</kbd>
          {nothing ? <p className="su-error">Nothing was heard. Check your microphone and try once more.</p> : null}
        </>
      )}
    </div>
  );
}

const CAPTURE_TOOLS: { kind: string; id: string; title: string; what: string }[] = [
  { kind: "annotate", id: "quick_annotate", title: "Mark up an area", what: "Draw arrows and boxes, then paste it" },
  { kind: "text", id: "quick_text", title: "Copy text from the screen", what: "Text in pictures becomes text you can paste" },
  { kind: "video", id: "video_record", title: "Record the screen", what: "With your voice and captions" },
];

function Capture({ message, onTry }: { message: string | null; onTry: (kind: string) => void }) {
  return (
    <div className="su-body">
      <h1>Capture what you see</h1>
      <p className="su-lead">Screenshots and recordings are one shortcut away. Try one, or go on.</p>
      <div className="su-tools">
        {CAPTURE_TOOLS.map((t) => (
          <button key={t.kind} className="su-tool" onClick={() => onTry(t.kind)}>
            <strong>{t.title}</strong>
            <span>{t.what}</span>
          </button>
        ))}
      </div>
      {message ? <p className="su-error">{message}</p> : null}
    </div>
  );
}

function Finish({
  settings,
  openAtLogin,
  onToggle,
}: {
  settings: AppSettings | null;
  openAtLogin: boolean;
  onToggle: (v: boolean) => void;
}) {
  const rows: [string, string][] = [
    ["Dictate", shortcutLabel(settings?.bindings?.transcribe?.current_binding)],
    ["Dictate and tidy up", shortcutLabel(settings?.bindings?.transcribe_with_post_process?.current_binding)],
    ["Cancel", shortcutLabel(settings?.bindings?.cancel?.current_binding)],
  ];
  const shown = rows.filter(([, keys]) => keys !== "Off");
  return (
    <div className="su-body">
      <h1>You are ready</h1>
      <p className="su-lead">Your shortcuts:</p>
      <table className="su-keys-table">
        <tbody>
          {shown.map(([what, keys]) => (
            <tr key={what}>
              <td>{what}</td>
              <td>
                <kbd>{keys}</kbd>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <label className="su-check">
        <input type="checkbox" checked={openAtLogin} onChange={(e) => onToggle(e.target.checked)} />
        Open Pravik when I log in
      </label>
    </div>
  );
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

  useEvent<SetupModelState>("onboarding-model", (m) => setSetupModel(m));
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
      listen<boolean>("onboarding-shortcut-pressed", (m) => {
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
      listen<unknown>("onboarding-recording", (m) => {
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
    subs.push(listen<unknown>("onboarding-mic-level", (m) => setBars(meterBars(m.payload))));
    subs.push(
      listen<unknown>("onboarding-dictation", (m) => {
        if (!mine(m.payload)) return;
        const text = String((m.payload as unknown[])[1] ?? "");
        dispatch({ type: "dictation", text, pieces: readPieces((m.payload as unknown[])[2]) });
      }),
    );
    subs.push(
      listen<unknown>("onboarding-cancelled", (m) => {
        if (m.payload === token.current) dispatch({ type: "cancelled" });
      }),
    );
    subs.push(
      listen<unknown>("onboarding-added", (m) => {
        if (!mine(m.payload)) return;
        const [, kind, pieces] = m.payload as unknown[];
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
    // The choice shows at once; the saved settings are read again after the save, so a refused
    // choice gives way to the stored one.
    setSettings((before) => (before ? { ...before, selected_language: l } : before));
    try {
      const r = await commands.changeSelectedLanguageSetting(l);
      if (r.status === "error") throw r.error;
      await loadSettings();
    } catch (e) {
      console.error(`Set-up step ${step} failed:`, e);
      setError("The language could not be saved. Choose it once more.");
      await loadSettings().catch(() => undefined);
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

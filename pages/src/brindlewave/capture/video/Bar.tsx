// The floating control bar: the warning and the takes row above, then the grip, the clock with
// stop, pause or carry on, the pen, the marks, start again and delete. It shows the native state
// and sends the user's choices; it changes nothing by itself.
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { commands, type BarState } from "../../../bridge/commands";
import { useCommand, useEvent } from "../../../bridge/hooks";
import { currentCaptureKeys, watchCaptureKeys } from "../../../app/startup";
import { displayKeys } from "../../../settings/logic";
import { INITIAL_BAR, barView, deleteAsks, formatDuration, keepQuestion, markShotsLabel, warningLine, type Question } from "./logic";
import { fill, videoTexts } from "./texts";
import { TipTimer, placeTip, type Tip } from "./tooltip";

const t = videoTexts.bar;

function recordKeys(): string {
  return displayKeys(currentCaptureKeys()["video_record"]?.current).join("+");
}

function send(action: string) {
  void commands.videoBarAction(action).catch((e) => console.error("The bar's action was not sent:", e));
}

type TipFor = (text: string, label?: string) => {
  "aria-label": string;
  onMouseEnter: (e: MouseEvent<HTMLElement>) => void;
  onMouseLeave: () => void;
  onMouseDownCapture: () => void;
};

// The bar's tooltips: shown by the bar's own timer rather than the browser's, placed once the box's
// width is known, and gone while a question takes the bar's place.
function useTips(question: Question, escaping: boolean) {
  const [tip, setTip] = useState<Tip | null>(null);
  const [tipAt, setTipAt] = useState<{ left: number; bottom: number } | null>(null);
  const tipBox = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const timer = useRef<TipTimer | null>(null);
  timer.current ??= new TipTimer(setTip);

  useEffect(() => () => timer.current?.dispose(), []);

  // The box is drawn unseen first, so its width is known before it is placed.
  useLayoutEffect(() => {
    if (!tip || !tipBox.current || !body.current) return setTipAt(null);
    setTipAt(placeTip(tip, tipBox.current.offsetWidth, body.current.getBoundingClientRect().top, window.innerWidth));
  }, [tip]);

  // The controls under a tooltip go away when a question takes the bar's place.
  useEffect(() => timer.current?.leave(), [question, escaping]);

  const tipFor: TipFor = (text, label = text) => ({
    "aria-label": label,
    onMouseEnter: (e) => {
      const r = e.currentTarget.getBoundingClientRect();
      timer.current?.enter({ text, left: r.left, top: r.top, width: r.width });
    },
    onMouseLeave: () => timer.current?.leave(),
    onMouseDownCapture: () => timer.current?.leave(),
  });
  return { tip, tipAt, tipBox, body, tipFor };
}

// The recording's state as it comes, from the first read and from the event, with the clock that
// runs while it records and the question (start again, delete) the bar asks.
function useBarState() {
  const [state, setState] = useState<BarState>(INITIAL_BAR);
  const [arrived, setArrived] = useState(() => performance.now());
  const [now, setNow] = useState(() => performance.now());
  const [question, setQuestion] = useState<Question>(null);
  const [keys, setKeys] = useState(recordKeys);
  const questionRef = useRef<Question>(null);
  questionRef.current = question;

  useEffect(() => watchCaptureKeys(() => setKeys(recordKeys())), []);

  // Only setters and refs are read, so any render's `take` does.
  const take = (s: BarState) => {
    setState(s);
    const at = performance.now();
    setArrived(at);
    setNow(at);
    const kept = keepQuestion(questionRef.current, s);
    if (kept.question !== questionRef.current) setQuestion(kept.question);
    if (kept.sendKeep) send("keep");
  };
  useEvent("video-bar-state", take);
  // The first read follows the word that the bar is ready, after which the native side sends too.
  const first = useCommand(
    () =>
      commands
        .videoWindowReady()
        .then(() => commands.videoBarState())
        .catch((e: unknown) => {
          console.error("The bar could not read the recording's state:", e);
          throw e;
        }),
    [],
  ).data;
  const firstTake = useRef(take);
  useEffect(() => {
    if (first) firstTake.current(first);
  }, [first]);

  useEffect(() => {
    if (state.phase !== "recording") return;
    const id = window.setInterval(() => setNow(performance.now()), 250);
    return () => window.clearInterval(id);
  }, [state.phase]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && questionRef.current) setQuestion(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return { state, elapsed: now - arrived, question, setQuestion, keys };
}

// The warning, the marker's explanation and the take to drop, above the bar.
function Panels({ state, keys, view, tipFor }: { state: BarState; keys: string; view: ReturnType<typeof barView>; tipFor: TipFor }) {
  const warning = warningLine(state, keys);
  const ink = state.ink;
  return (
    <div className="vb-panels">
      {warning && (
        <div className={`vb-panel vb-warning${warning.underWay ? " vb-under-way" : ""}${state.warning?.kind === "started" ? " vb-started" : ""}`}>
          {state.warning?.kind === "started" ? (
            <span className="vb-line">
              <span className="vb-dot" /> <strong>{warning.title}</strong> <span className="vb-detail">{warning.detail}</span>
            </span>
          ) : (
            <>
              <strong>{warning.title}</strong>
              <span className="vb-detail">{warning.detail}</span>
            </>
          )}
        </div>
      )}
      {state.phase === "recording" && ink.explain && (
        <div className="vb-panel">
          <strong>{t.noDrawing.title}</strong>
          <span className="vb-detail">{t.noDrawing.detail}</span>
        </div>
      )}
      {view.showDropTake && (
        <button
          className="vb-panel vb-drop"
          {...tipFor(fill(t.dropTakeLabel, { length: formatDuration(state.takes.last_seconds * 1000) }))}
          onClick={() => send("drop")}
        >
          <span>{t.dropTake}</span>
          <span className="vb-detail">{formatDuration(state.takes.last_seconds * 1000)}</span>
        </button>
      )}
    </div>
  );
}

function Ask({ text, confirm, onConfirm, onKeep, escKey = false }: { text: string; confirm: string; onConfirm: () => void; onKeep: () => void; escKey?: boolean }) {
  return (
    <div className="vb-question" role="alertdialog" aria-label={text}>
      <span className="vb-question-text">{text}</span>
      <button className="vb-chip" autoFocus onClick={onKeep}>
        {t.keep}
      </button>
      <button className="vb-chip vb-danger" onClick={onConfirm}>
        {confirm}
        {escKey && <kbd className="vb-kbd">{t.escKey}</kbd>}
      </button>
    </div>
  );
}

interface ControlsProps {
  state: BarState;
  view: ReturnType<typeof barView>;
  stopTip: string;
  tipFor: TipFor;
  setQuestion: (q: Question) => void;
}

// The grip, the clock with stop, pause or carry on, the pen, the marks, start again and delete.
function Controls({ state, view, stopTip, tipFor, setQuestion }: ControlsProps) {
  const ink = state.ink;
  return (
    <>
      <div
        className="vb-grip"
        {...tipFor(t.drag)}
        onMouseDown={(e) => {
          if (e.button === 0) void commands.videoBarDrag().catch(() => undefined);
        }}
      >
        <span />
        <span />
        <span />
      </div>
      <button className="vb-stop" {...tipFor(stopTip)} disabled={view.busy} onClick={() => send("stop")}>
        <span className="vb-stop-square" />
        <span className="vb-time">{view.timeText}</span>
        {view.paused && !view.resuming && <span className="vb-paused">{t.paused}</span>}
      </button>
      <span className="vb-divider" />
      <button
        className={`vb-icon${view.paused ? " vb-pressed" : ""}`}
        {...tipFor(view.paused ? t.resume : t.pause)}
        aria-pressed={view.paused}
        disabled={view.busy}
        onClick={() => send("pause")}
      >
        {view.paused ? <span className="vb-play" /> : <span className="vb-pause" />}
      </button>
      <button
        className={`vb-icon${ink.on ? " vb-pressed" : ""}${ink.can ? "" : " vb-unavailable"}`}
        {...tipFor(ink.on ? t.stopDrawing : ink.hold ? t.holdOption : t.draw, ink.on ? t.stopDrawing : t.draw)}
        aria-pressed={ink.on}
        disabled={state.phase !== "recording"}
        onClick={() => void commands.videoInkToggle().catch(() => undefined)}
      >
        <svg className="vb-svg" viewBox="0 0 20 20" aria-hidden="true">
          <path d="M4 16l1-4 8-8 3 3-8 8z" />
          <path d="M11.5 5.5l3 3" />
        </svg>
      </button>
      {ink.shots > 0 && (
        <span className="vb-marks" {...tipFor(markShotsLabel(ink.shots))}>
          {ink.thumbs.map((src, i) => {
            const back = ink.thumbs.length - 1 - i;
            return (
              <img
                key={src}
                src={src}
                alt=""
                style={{ transform: `translate(${-3 * back}px, ${-2 * back}px) rotate(${-5 * back}deg)` }}
              />
            );
          })}
          <span className="vb-count">{ink.shots}</span>
        </span>
      )}
      <button className="vb-icon" {...tipFor(t.restart)} disabled={view.busy} onClick={() => setQuestion("restart")}>
        <svg className="vb-svg" viewBox="0 0 20 20" aria-hidden="true">
          <path d="M15.5 10a5.5 5.5 0 1 1-1.6-3.9" />
          <path d="M14.5 3v3.5H11" />
        </svg>
      </button>
      <button
        className="vb-icon"
        {...tipFor(t.delete)}
        disabled={state.phase === "stopping"}
        onClick={() => (deleteAsks(state) ? setQuestion("delete") : send("delete"))}
      >
        <svg className="vb-svg" viewBox="0 0 20 20" aria-hidden="true">
          <path d="M4 6h12M8 6V4h4v2M6 6l1 10h6l1-10" />
        </svg>
      </button>
    </>
  );
}

export function Bar() {
  const { state, elapsed, question, setQuestion, keys } = useBarState();
  const { tip, tipAt, tipBox, body, tipFor } = useTips(question, state.escaping);
  const view = barView(state, elapsed);
  const stopTip = keys ? `${t.stop} (${keys})` : t.stop;

  return (
    <div className="vb-window" aria-label={t.label}>
      <Panels state={state} keys={keys} view={view} tipFor={tipFor} />
      <div className="vb-body" ref={body}>
        {state.escaping ? (
          <Ask text={t.askEscape} confirm={t.confirmEscape} onConfirm={() => send("delete")} onKeep={() => send("keep")} escKey />
        ) : question === "restart" ? (
          <Ask text={t.askRestart} confirm={t.confirmRestart} onConfirm={() => (setQuestion(null), send("restart"))} onKeep={() => setQuestion(null)} />
        ) : question === "delete" ? (
          <Ask text={t.askDelete} confirm={t.confirmDelete} onConfirm={() => (setQuestion(null), send("delete"))} onKeep={() => setQuestion(null)} />
        ) : (
          <Controls state={state} view={view} stopTip={stopTip} tipFor={tipFor} setQuestion={setQuestion} />
        )}
      </div>
      {/* Always in the page, so that showing it only changes what is already drawn. */}
      <div
        ref={tipBox}
        className={`vb-tip${tip && tipAt ? " vb-tip-shown" : ""}`}
        role="tooltip"
        aria-hidden={!tip}
        style={tipAt ? { left: tipAt.left, bottom: window.innerHeight - tipAt.bottom } : { left: 0, top: 0 }}
      >
        {tip?.text}
      </div>
    </div>
  );
}

// The Send feedback view: the form with its attachments and the history picker, then the sent
// state with each file's progress and the server's one question. The store outlives the view, so
// leaving and coming back shows the same draft or the same sent state.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { commands } from "../bridge/commands";
import { listen } from "../bridge/events";
import {
  MAX_ANSWER,
  MAX_TEXT,
  TEXT,
  WHAT_GOES,
  FeedbackStore,
  addLabel,
  answerNotice,
  attachNotice,
  buildCaptures,
  caption,
  captureHint,
  pickerEmptyText,
  keyCaps,
  tileLabel,
  newArrivals,
  pickerBody,
  pickerOffer,
  sendDraft,
  sentView,
  toggleChoice,
  type CaptureEntry,
} from "./logic";
import { useCommand, useEvents } from "../bridge/hooks";
import { dataOf } from "../bridge/invoke";
import { readCaptureKeys, readDictationKey } from "../app/dictationKey";
import "../app/switch.css";
import "./feedback.css";

export const feedbackStore = new FeedbackStore();

// The progress listener lives for the whole page, so progress heard elsewhere is there on return.
let listening = false;
export function startFeedbackListener() {
  if (listening) return;
  listening = true;
  listen("feedback-progress", (m) => feedbackStore.heard(m.payload)).catch((e: unknown) =>
    console.error("Could not listen for feedback progress:", e),
  );
}

function useStore() {
  const [, setTick] = useState(0);
  useEffect(() => {
    const off = feedbackStore.subscribe(() => setTick((t) => t + 1));
    return () => {
      off();
    };
  }, []);
  return feedbackStore;
}

function Toast({ text, onGone }: { text: string | null; onGone: () => void }) {
  useEffect(() => {
    if (!text) return;
    const t = setTimeout(onGone, 4000);
    return () => clearTimeout(t);
  }, [text, onGone]);
  return text ? (
    <div className="fb-toast" role="alert">
      {text}
    </div>
  ) : null;
}

function Tile({ entry, onRemove }: { entry: CaptureEntry; onRemove: () => void }) {
  const name = caption(entry);
  return (
    <div className="fb-tile">
      <div className="fb-thumb" aria-hidden="true">
        {entry.kind === "video" ? "▶" : "▣"}
      </div>
      <span className="fb-caption">{name}</span>
      <button className="fb-remove" aria-label={`Take ${name} off`} onClick={onRemove}>
        ✕
      </button>
    </div>
  );
}

function Picker({
  list,
  loaded,
  failed,
  empty,
  onClose,
  onAdd,
}: {
  list: CaptureEntry[];
  loaded: boolean;
  failed: boolean;
  empty: string;
  onClose: () => void;
  onAdd: (chosen: CaptureEntry[]) => void;
}) {
  const store = useStore();
  const [chosen, setChosen] = useState<string[]>([]);
  const offer = pickerOffer(list, store.attached, loaded, failed, empty);
  return (
    <div className="fb-dialog" role="dialog" aria-label={TEXT.pickerTitle}>
      <h2>{TEXT.pickerTitle}</h2>
      <p>{pickerBody(offer.room)}</p>
      {offer.message ? (
        <p className="fb-muted">{offer.message}</p>
      ) : (
        <div className="fb-grid">
          {offer.tiles.map((e) => (
            <button
              key={e.path}
              aria-label={tileLabel(e)}
              aria-pressed={chosen.includes(e.path)}
              className={chosen.includes(e.path) ? "fb-pick chosen" : "fb-pick"}
              onClick={() => setChosen(toggleChoice(chosen, e.path, offer.room))}
            >
              {e.kind === "video" ? "▶" : "▣"} {caption(e)}
              {chosen.includes(e.path) ? " ✓" : ""}
            </button>
          ))}
        </div>
      )}
      <div className="fb-actions">
        <button onClick={onClose}>{TEXT.pickerCancel}</button>
        <button
          className="fb-primary"
          disabled={chosen.length === 0}
          onClick={() => onAdd(offer.tiles.filter((t) => chosen.includes(t.path)))}
        >
          {addLabel(chosen.length)}
        </button>
      </div>
    </div>
  );
}

// The screenshots and recordings the form can attach; none where neither list could be read.
async function readCaptures(): Promise<{ entries: CaptureEntry[] | null }> {
  const [s, r] = await Promise.allSettled([commands.screenshotsList(), commands.recordingsList()]);
  const shots = s.status === "fulfilled" && s.value.status === "ok" ? s.value.data : null;
  const recs = r.status === "fulfilled" && r.value.status === "ok" ? r.value.data : null;
  return { entries: shots === null && recs === null ? null : buildCaptures(shots, recs) };
}

// The dictation key's caps, or "" where that key does not reach Pravik: the form then names none.
function useDictationKey(): string {
  const settings = useCommand(() => dataOf(commands.getAppSettings()), []).data;
  const key = useCommand(readDictationKey, []).data;
  if (key && key.reach !== "listening") return "";
  return keyCaps(settings?.bindings?.transcribe?.current_binding ?? null);
}

function Form({ notify }: { notify: (t: string) => void }) {
  const store = useStore();
  const dictationKey = useDictationKey();
  const shortcuts = useCommand(() => commands.captureShortcuts(), []).data;
  const heard = useCommand(readCaptureKeys, []).data ?? null;
  const hint = shortcuts === undefined ? null : captureHint(shortcuts, heard);
  const box = useRef<HTMLTextAreaElement>(null);
  const [list, setList] = useState<CaptureEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [picking, setPicking] = useState(false);
  const known = useRef<Set<string> | null>(null);
  const openedAt = useRef(Date.now());

  // The captures as they were the first time are the ones the form knew; those that come after it
  // opened are attached as they arrive.
  const { data: answer, reload: load } = useCommand(readCaptures, []);
  const take = (entries: CaptureEntry[] | null) => {
    setFailed(entries === null);
    setLoaded(true);
    if (entries === null) return;
    setList(entries);
    if (known.current === null) {
      known.current = new Set(entries.map((e) => e.path));
      return;
    }
    for (const e of newArrivals(entries, known.current, openedAt.current, store.dismissed)) {
      const n = attachNotice(store.attach(e), e);
      if (n) notify(n);
    }
  };
  const latestTake = useRef(take);
  latestTake.current = take;
  useEffect(() => {
    if (answer) latestTake.current(answer.entries);
  }, [answer]);

  // A capture taken while the window was away may still be on its way when it comes back.
  useEffect(() => {
    box.current?.focus();
    const timers: ReturnType<typeof setTimeout>[] = [];
    const onFocus = () => {
      timers.splice(0).forEach(clearTimeout);
      load();
      timers.push(setTimeout(load, 800), setTimeout(load, 2500));
    };
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      timers.forEach(clearTimeout);
    };
  }, [load]);
  useEvents(["clip-added", "video-card-open", "history-update-payload"], load);

  const send = async () => {
    const notice = await sendDraft(store);
    if (notice) {
      notify(notice);
      box.current?.focus();
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      void send();
    }
  };

  return (
    <div className="fb-form">
      <div className="fb-frame" onMouseDown={(e) => e.target === e.currentTarget && box.current?.focus()}>
        <textarea
          ref={box}
          aria-label={TEXT.box}
          placeholder={TEXT.placeholder}
          maxLength={MAX_TEXT}
          disabled={store.sending}
          value={store.text}
          onChange={(e) => store.setText(e.target.value)}
          onKeyDown={onKey}
        />
        {dictationKey ? (
          <div className="fb-dictate">
            <kbd>{dictationKey}</kbd> {TEXT.dictate}
          </div>
        ) : null}
      </div>
      <div className="fb-row" aria-label={TEXT.attached} role="group">
        {store.attached.map((e) => (
          <Tile key={e.path} entry={e} onRemove={() => store.detach(e.path)} />
        ))}
        <div className="fb-tile fb-hint">
          <strong>{TEXT.hintTitle}</strong>
          {hint && <span className="fb-keys">{hint}</span>}
          <span>{TEXT.hintNewOnes}</span>
          <button
            className="fb-link"
            onClick={() => {
              void load();
              setPicking(true);
            }}
          >
            {TEXT.hintHistory}
          </button>
        </div>
      </div>
      <p className="fb-muted fb-goes">{WHAT_GOES}</p>
      <button className="fb-primary fb-send" aria-disabled={store.sending} onClick={() => void send()}>
        {store.sending ? TEXT.sending : TEXT.send}
      </button>
      {picking && (
        <Picker
          list={list}
          loaded={loaded}
          failed={failed}
          empty={pickerEmptyText(shortcuts, heard)}
          onClose={() => setPicking(false)}
          onAdd={(chosen) => {
            setPicking(false);
            for (const e of chosen) {
              const r = store.attach(e);
              const n = attachNotice(r, e);
              if (n) notify(n);
              if (r === "full") break;
            }
          }}
        />
      )}
    </div>
  );
}

function Sent() {
  const store = useStore();
  const sent = store.sent!;
  const view = sentView(sent, store.progress);
  const again = useRef<HTMLButtonElement>(null);
  const [answer, setAnswer] = useState("");
  const [busy, setBusy] = useState(false);
  const [answerProblem, setAnswerProblem] = useState<string | null>(null);
  const dictationKey = useDictationKey();
  useEffect(() => again.current?.focus(), []);
  const submit = async () => {
    if (busy || answer.trim() === "" || !view.reportId) return;
    setBusy(true);
    let problem: string | null = null;
    try {
      problem = answerNotice(await commands.feedbackAnswer(view.reportId, answer));
    } catch {
      // The question counts as answered whatever else happens.
    }
    setBusy(false);
    setAnswerProblem(problem);
    if (!problem) store.setSent({ ...sent, questionDone: "answered" });
  };
  return (
    <div className="fb-sent">
      <div className="fb-status">
        <span className="fb-mark" aria-hidden="true">
          {view.taken ? "✓" : "◷"}
        </span>
        <div>
          <strong>{view.taken ? TEXT.sentTitle : TEXT.waitingTitle}</strong>
          <p>{view.taken ? TEXT.sentBody : TEXT.waitingBody}</p>
        </div>
      </div>
      {view.rows.map((r, i) => (
        <div className="fb-file" key={i}>
          <span aria-hidden="true">{r.kind === "video" ? "▶" : "▣"}</span>
          <span>{r.text}</span>
          {r.percent !== null && (
            <>
              <progress max={100} value={r.percent} aria-label={r.text} />
              <span>{r.percent}%</span>
            </>
          )}
        </div>
      ))}
      {view.taken && view.reportId && view.question && sent.questionDone !== "skipped" && (
        <div className="fb-question" role="group" aria-label={TEXT.question}>
          {sent.questionDone === "answered" ? (
            <p>{TEXT.answered}</p>
          ) : (
            <>
              <div className="fb-qhead">
                <strong>{TEXT.question}</strong>
                <button onClick={() => store.setSent({ ...sent, questionDone: "skipped" })}>{TEXT.skip}</button>
              </div>
              <p>{view.question}</p>
              <form
                onSubmit={(e) => {
                  e.preventDefault();
                  void submit();
                }}
              >
                <input
                  aria-label={TEXT.answerLabel}
                  placeholder={dictationKey ? `Type or press ${dictationKey} to answer` : "Type your answer"}
                  maxLength={MAX_ANSWER}
                  value={answer}
                  onChange={(e) => setAnswer(e.target.value)}
                />
                <button type="submit" className="fb-primary">
                  {TEXT.answer}
                </button>
              </form>
              {answerProblem && <p role="alert">{answerProblem}</p>}
            </>
          )}
        </div>
      )}
      <button ref={again} onClick={() => store.reset()}>
        {TEXT.again}
      </button>
    </div>
  );
}

export function FeedbackView() {
  const store = useStore();
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    startFeedbackListener();
    commands
      .feedbackProgress()
      .then((p) => store.heard(p))
      .catch(() => {});
  }, [store]);
  return (
    <section className="fb-view">
      <Toast text={notice} onGone={() => setNotice(null)} />
      <h1>{TEXT.title}</h1>
      {!store.sent && <p className="fb-lead">{TEXT.lead}</p>}
      {store.sent ? <Sent /> : <Form notify={setNotice} />}
    </section>
  );
}

// The set-up's practice step: a real dictation with the user's shortcut, its guide and its result.
import { useEffect, useRef, useState } from "react";
import type { AppSettings } from "../../bridge/commands";
import type { CommandResult } from "../../bridge/invoke";
import { desktopKeySentence, type DictationKey } from "../../app/dictationKey";
import { pictureUrl } from "../../brindlewave/capture/pictureUrl";
import {
  practiceKeySentence,
  shortcutLabel,
  type GuideStage,
  type PracticePiece,
  type PracticeStage,
  type SetupModelState,
} from "../logic";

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

interface GuideView {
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

// The practice field: it takes the keyboard, then the practice's words are pasted into it with the
// keys a dictation uses anywhere, so the set-up shows what will happen in the user's applications.
function PracticeField({ onPaste }: { onPaste: () => Promise<CommandResult<null>> }) {
  const field = useRef<HTMLTextAreaElement>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    field.current?.focus();
    void onPaste()
      .then((r) => !gone && setFailed(r.status === "ok" ? null : r.error))
      .catch(() => !gone && setFailed("The words could not be pasted"));
    return () => {
      gone = true;
    };
    // Pasted once, when the field shows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <>
      <textarea ref={field} className="su-practice-field" data-testid="practice-field" rows={3} aria-label="Practice field" />
      {failed ? (
        <p className="su-note su-warn" data-testid="practice-paste-failed">
          {failed}
        </p>
      ) : null}
    </>
  );
}

export function Dictate({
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
  pasteInto,
  dictationKey,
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
  pasteInto: () => Promise<CommandResult<null>>;
  dictationKey: DictationKey | null;
}) {
  const binding = settings?.bindings?.transcribe?.current_binding;
  // Where no keys can be heard, the desktop's own shortcut toggles the dictation instead.
  const viaDesktop = dictationKey?.reach === "unavailable";
  const keys = viaDesktop ? "those keys" : shortcutLabel(binding);
  const pushToTalk = !viaDesktop && settings?.shortcut_activation === "push_to_talk";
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
          <p className="su-lead" data-testid="practice-keys">
            {practiceKeySentence(held)}
          </p>
          <blockquote className="su-result" data-testid="practice-text">
            {pieces.some((p) => p.kind !== "words") ? <Pieces pieces={pieces} withWords /> : text}
          </blockquote>
          <p className="su-note">
            In any application the words are pasted where your cursor is
            {pieces.some((p) => p.kind === "screenshot") ? ", with the pictures between them" : ""}, as here:
          </p>
          <PracticeField onPaste={pasteInto} />
          <p className="su-note">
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
              ? viaDesktop && dictationKey
                ? `${desktopKeySentence(dictationKey.advice)} Then press those keys and say a sentence.`
                : pushToTalk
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
          {viaDesktop ? null : <kbd className="su-keys">{keys}</kbd>}
          {nothing ? <p className="su-error">Nothing was heard. Check your microphone and try once more.</p> : null}
        </>
      )}
    </div>
  );
}

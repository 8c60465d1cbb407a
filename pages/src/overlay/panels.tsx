// The pill's panels, each drawn from what it is handed: the notice with its one button, the
// listening row with its meter and the story's stack, the working dots, the live text, and the
// bars beside the pill (the story's previews, their list, the out-of-minutes card).
import type { CSSProperties, RefObject } from "react";
import { pictureUrl } from "../brindlewave/capture/pictureUrl";
import { commands } from "../bridge/commands";
import { noticeButton, noticeButtonText, noticeText, BAR_COUNT, type NoticeButton, type PillState } from "./logic";
import { chipText, penLabel, penTool, storyCount, type MarkerPhase, type Story } from "./story";
import type { StoryActions } from "./usePill";
import type { LiveText } from "./view";

function runButton(button: NoticeButton) {
  const calls: Record<NoticeButton, () => Promise<void>> = {
    open_microphone_settings_from_pill: commands.openMicrophoneSettingsFromPill,
    download_missing_model_from_pill: commands.downloadMissingModelFromPill,
    open_home_from_pill: commands.openHomeFromPill,
    open_speech_models: commands.openSpeechModels,
  };
  calls[button]().catch((e: unknown) => console.error("The notice's button failed:", e));
}

// A notice with its button, or a working notice; `percent` (shown when not null) is the model's
// download.
export function Notice({ code, isNotice, percent }: { code: string; isNotice: boolean; percent: number | null }) {
  const button = isNotice ? noticeButton(code) : null;
  return (
    <div className="notice" role="status">
      <span className="notice-icon" aria-hidden="true">
        !
      </span>
      <span className="notice-text">
        {noticeText(code)}
        {percent !== null ? ` (${Math.round(percent)}%)` : ""}
      </span>
      {button ? (
        <button className="notice-button" onClick={() => runButton(button)}>
          {noticeButtonText(button)}
        </button>
      ) : null}
    </div>
  );
}

function Stack({ story, stackRef }: { story: Story; stackRef: RefObject<HTMLDivElement | null> }) {
  const count = storyCount(story);
  return (
    <div ref={stackRef} className="story-stack" data-testid="story-stack" title={`${count} added to this dictation`}>
      {story.shots.slice(-3).map((s, i) => (
        <img key={s.n} src={pictureUrl(s.thumb)} alt="" style={{ "--i": i } as CSSProperties} />
      ))}
      {story.shots.length === 0 ? <span className="story-stack-text">T</span> : null}
      <span className="story-count">{count}</span>
    </div>
  );
}

export interface ListeningProps {
  bars: number[];
  ready: boolean;
  story: Story;
  stackRef: RefObject<HTMLDivElement | null>;
  marker: MarkerPhase;
  onPenEnter: () => void;
  onPenLeave: () => void;
}

// Cancel, the level meter, the story's stack, the pen and Done.
export function Listening({ bars, ready, story, stackRef, marker, onPenEnter, onPenLeave }: ListeningProps) {
  return (
    <div className="listening">
      <button className="round cancel" title="Cancel" aria-label="Cancel" onClick={() => void commands.cancelOperation()}>
        ✕
      </button>
      <div className={ready ? "meter" : "meter waiting"} aria-label="Microphone level">
        {bars.slice(0, BAR_COUNT).map((h, i) => (
          <span key={i} className="bar" style={{ "--h": h.toFixed(3) } as CSSProperties} />
        ))}
      </div>
      {storyCount(story) > 0 ? <Stack story={story} stackRef={stackRef} /> : null}
      <button
        className={marker === "drawing" ? "round pen active" : "round pen"}
        aria-label={penLabel(marker)}
        aria-pressed={marker === "drawing"}
        data-testid="marker-pen"
        onMouseEnter={onPenEnter}
        onMouseLeave={onPenLeave}
        onClick={() => void commands.storyMarkerTool(penTool(marker)).catch(() => undefined)}
      >
        ✎
      </button>
      <button className="round finish" title="Done" aria-label="Done" onClick={() => void commands.finishDictation()}>
        ✓
      </button>
    </div>
  );
}

export function Working({ state }: { state: PillState }) {
  return (
    <div className="working" role="status">
      <span className="dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
      <span className="working-text">{state === "processing" ? "Tidying up…" : "Transcribing…"}</span>
    </div>
  );
}

export function Live({ live }: { live: LiveText }) {
  return (
    <div className="live-text">
      <p>
        {live.committed}
        <span className="tentative">{live.tentative}</span>
        {!live.committed && !live.tentative ? <span className="tentative">Listening…</span> : null}
      </p>
    </div>
  );
}

function RemoveButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button className="story-remove" title="Take it out" aria-label={label} onClick={onClick}>
      ✕
    </button>
  );
}

function ShotButton({ n, thumb, alt, actions }: { n: number; thumb: string; alt: string; actions: StoryActions }) {
  return (
    <button className="story-thumb" title={`Screenshot ${n}: show large`} onClick={() => actions.showLarge(n)}>
      <img src={pictureUrl(thumb)} alt={alt} />
    </button>
  );
}

interface BarProps {
  story: Story;
  actions: StoryActions;
  barRef: RefObject<HTMLDivElement | null>;
}

// The story's previews: each shot and copied text with its remove button, then add and list.
export function StoryPreviews({ story, actions, barRef }: BarProps) {
  return (
    <div ref={barRef} className="story-bar" data-testid="story-previews">
      {story.shots.map((s) => (
        <div key={`s${s.n}`} className={s.drawn ? "story-preview drawn" : "story-preview"}>
          <ShotButton n={s.n} thumb={s.thumb} alt={`Screenshot ${s.n}`} actions={actions} />
          <RemoveButton label={`Remove screenshot ${s.n}`} onClick={() => actions.removeShot(s.n)} />
        </div>
      ))}
      {story.texts.map((t) => (
        <div key={`t${t.id}`} className="story-preview text">
          <span className="story-chip" title={t.text}>
            {chipText(t.text)}
          </span>
          <RemoveButton label={`Remove copied text ${t.id}`} onClick={() => actions.removeText(t.id)} />
        </div>
      ))}
      <button className="story-add" title="Add a screenshot" aria-label="Add a screenshot" onClick={() => void commands.storyTakeScreenshot()}>
        +
      </button>
      <button className="story-add" title="Show as a list" aria-label="Show as a list" onClick={actions.openList}>
        ☰
      </button>
    </div>
  );
}

// The previews as a list, one row for each capture and one to go back.
export function StoryList({ story, actions, barRef }: BarProps) {
  return (
    <div ref={barRef} className="story-bar story-list" data-testid="story-list" role="list">
      {story.shots.map((s) => (
        <div key={`s${s.n}`} className="story-row" role="listitem">
          <ShotButton n={s.n} thumb={s.thumb} alt="" actions={actions} />
          <span className="story-row-text">{s.drawn ? `Drawing ${s.n}` : `Screenshot ${s.n}`}</span>
          <RemoveButton label={`Remove screenshot ${s.n}`} onClick={() => actions.removeShot(s.n)} />
        </div>
      ))}
      {story.texts.map((t) => (
        <div key={`t${t.id}`} className="story-row text" role="listitem">
          <span className="story-row-text" title={t.text}>
            {chipText(t.text)}
          </span>
          <RemoveButton label={`Remove copied text ${t.id}`} onClick={() => actions.removeText(t.id)} />
        </div>
      ))}
      <button className="story-list-back" onClick={actions.closeList}>
        Back to the pictures
      </button>
    </div>
  );
}

export function MinutesCard({ onAnswer, barRef }: { onAnswer: (action: string) => void; barRef: RefObject<HTMLDivElement | null> }) {
  return (
    <div ref={barRef} className="story-bar minutes-card" data-testid="minutes-card" role="dialog" aria-label="Out of Pravik minutes">
      <strong>Out of Pravik minutes</strong>
      <p>Dictation can go on with a speech model on this computer, free and private.</p>
      <span className="minutes-card-buttons">
        <button className="notice-button" onClick={() => onAnswer("useFree")}>
          Use this computer
        </button>
        <button className="notice-button" onClick={() => onAnswer("downloadFree")}>
          Get a free model…
        </button>
      </span>
    </div>
  );
}

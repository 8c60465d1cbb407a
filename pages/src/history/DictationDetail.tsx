// The selected dictation beside the list: its heading, its text (or why it has none), its audio, its
// screenshots and its actions, with the rest of them in a menu.
import { useState } from "react";
import type { HistoryEntry } from "../bridge/commands";
import { fileUrl } from "../library/logic";
import { countText, dayAndTime, displayedText, hasScreenshotMarker, wordCount, type StoryShotView } from "./logic";
import { AudioPlayer, type AudioState } from "./AudioPlayer";
import { Highlighted, Menu, PinIcon, type MenuItem } from "./parts";

export function DictationDetail(props: {
  entry: HistoryEntry;
  search: string;
  shots: StoryShotView[];
  audio: AudioState;
  copied: boolean;
  retrying: boolean;
  anyRetry: boolean;
  actions: MenuItem[];
  onCopy: () => void;
  onPin: () => void;
  onRetry: () => void;
}) {
  const { entry, search, shots, audio } = props;
  const [more, setMore] = useState<{ x: number; y: number; flipAt: number } | null>(null);
  const [broken, setBroken] = useState<Set<number>>(new Set());
  const text = displayedText(entry.transcription_text);
  const story = hasScreenshotMarker(entry.transcription_text);
  let heading = dayAndTime(entry.timestamp);
  if (text !== "") heading += " · " + countText(wordCount(text), "word", "words");
  if (shots.length > 0) heading += " · " + countText(shots.length, "screenshot", "screenshots");
  const menuItems = props.actions.filter((a) => a.label !== "Copy" && a.label !== "Copy with screenshots" && a.label !== "Pin" && a.label !== "Unpin");
  return (
    <article className="dict-detail" aria-label="Selected dictation">
      <h2 className="dict-detail-heading">{heading}</h2>
      <div className="dict-text">
        {props.retrying ? (
          <p className="dict-working">Transcribing…</p>
        ) : text !== "" ? (
          <p>
            <Highlighted text={text} search={search} />
          </p>
        ) : (
          <div className="dict-untranscribed">
            <p className="dict-untranscribed-title">This dictation could not be transcribed</p>
            <p>
              {story
                ? "The audio is still here. A dictation with screenshots can’t be transcribed again without losing where they go."
                : "The audio is still here, so you can try again."}
            </p>
            {!story && !audio.gone && (
              <button className="dict-primary" disabled={props.anyRetry} onClick={props.onRetry}>
                Transcribe again
              </button>
            )}
          </div>
        )}
      </div>
      <AudioPlayer audio={audio} />
      {shots.length > 0 && (
        <div className="dict-shots">
          {shots.map((s) =>
            broken.has(s.n) ? (
              <span key={s.n} className="dict-shot-gone">
                Screenshot {s.n} is no longer kept
              </span>
            ) : (
              <img
                key={s.n}
                src={fileUrl(s.thumb || s.image)}
                alt={`Screenshot ${s.n}`}
                title={`Show screenshot ${s.n} larger`}
                onError={() => setBroken((b) => new Set(b).add(s.n))}
              />
            ),
          )}
        </div>
      )}
      <div className="dict-actions">
        <button className="dict-primary" disabled={text === ""} onClick={props.onCopy} title="Ctrl+C">
          {props.copied ? "Copied" : story ? "Copy with screenshots" : "Copy"}
        </button>
        <button
          className={entry.saved ? "dict-pin pressed" : "dict-pin"}
          aria-pressed={entry.saved}
          aria-label={entry.saved ? "Unpin" : "Pin, so it is never cleared automatically"}
          title={entry.saved ? "Unpin" : "Pin, so it is never cleared automatically"}
          onClick={props.onPin}
        >
          <PinIcon /> {entry.saved ? "Pinned" : "Pin"}
        </button>
        <button
          className="dict-more-button"
          aria-label="More actions"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            setMore({ x: r.left, y: r.bottom + 4, flipAt: r.top });
          }}
        >
          ⋯
        </button>
      </div>
      {more && <Menu at={more} items={menuItems} onClose={() => setMore(null)} />}
    </article>
  );
}

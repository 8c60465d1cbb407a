// The card's preview: the recording (or the GIF) that plays under the pointer, its close button and
// drag hint, the play toggle with its time, and the bar that seeks.
import { formatSize, previewStart, type Card } from "./card";
import { formatDuration } from "./logic";
import { fill, videoTexts } from "./texts";
import { fileUrl, usePlayer, usePreviewPress, useSeekBar, type Player } from "./usePreview";
import { closeCard } from "./useCard";

const t = videoTexts.card;

function PreviewTime({ card, player }: { card: Card; player: Player }) {
  const { picture, playing, elapsed, length, play, pause } = player;
  const duration = formatDuration(length * 1000);
  const shown = playing || elapsed > previewStart(card.seconds) + 0.05;
  return (
    <div className="vc-time">
      {!picture && (
        <button
          className="vc-toggle"
          aria-label={playing ? t.pause : t.play}
          title={playing ? t.pause : t.play}
          onClick={() => (playing ? pause() : play())}
        >
          <span className={playing ? "vc-pause-sign" : "vc-play-sign"} aria-hidden="true" />
        </button>
      )}
      {shown ? (
        <>
          <span>{fill(t.playing, { elapsed: formatDuration(elapsed * 1000) })}</span>
          <span className="vc-rest">{fill(t.playingRest, { duration, size: formatSize(card.bytes) })}</span>
        </>
      ) : (
        <span>{duration}</span>
      )}
    </div>
  );
}

function SeekBar({ player }: { player: Player }) {
  const { elapsed, length } = player;
  const { bar, handlers } = useSeekBar(length, player.seek);
  return (
    <div
      className="vc-progress"
      role="slider"
      aria-label={t.seek}
      aria-valuemin={0}
      aria-valuemax={Math.round(length)}
      aria-valuenow={Math.round(elapsed)}
      ref={bar}
      {...handlers}
    >
      <div style={{ width: `${length > 0 ? Math.min(100, (elapsed / length) * 100) : 0}%` }} />
    </div>
  );
}

export function Preview({ card }: { card: Card }) {
  const player = usePlayer(card);
  const press = usePreviewPress(player);
  const { picture, src } = player;
  return (
    <div className="vc-preview" aria-label={t.preview} onMouseEnter={player.play} onMouseLeave={player.pause} {...press}>
      {picture ? (
        <img className="vc-media" src={fileUrl(card.path)} alt={t.preview} draggable={false} />
      ) : (
        // A new element for each recording: one whose source is changed under it may keep showing
        // the first picture of the new one, its clock standing, however often it is told to play.
        <video
          key={src ?? "none"}
          ref={player.video}
          className="vc-media"
          src={src ?? undefined}
          muted
          loop
          playsInline
          preload="auto"
          {...player.media}
        />
      )}
      <button className="vc-close" title={t.closeTitle} aria-label={t.closeTitle} onClick={closeCard}>
        ×
      </button>
      <span className="vc-hint">{t.dragHint}</span>
      <PreviewTime card={card} player={player} />
      {!picture && <SeekBar player={player} />}
    </div>
  );
}

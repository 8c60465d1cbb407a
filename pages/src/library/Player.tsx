// The player of a recording in the Recordings view, with its sound level kept between visits.
import { useEffect, useRef, useState } from "react";
import type { ExportItem, RecordingItem } from "../bridge/commands";
import { fileUrl } from "./logic";
import { playerSource, type PlayerSource } from "./playerSource";

const SOUND_KEY = "pravik.recordings.sound";

function loadSound(): { volume: number; muted: boolean } {
  try {
    const v = JSON.parse(localStorage.getItem(SOUND_KEY) ?? "{}") as { volume?: unknown; muted?: unknown };
    const volume = typeof v.volume === "number" ? Math.min(1, Math.max(0, v.volume)) : 1;
    return { volume, muted: v.muted === true };
  } catch {
    return { volume: 1, muted: false };
  }
}

export function Player({ item, shown, onPosition, seekTo }: { item: RecordingItem; shown: ExportItem | null; onPosition: (s: number) => void; seekTo: number | null }) {
  const video = useRef<HTMLVideoElement>(null);
  const [broken, setBroken] = useState(false);
  const path = shown ? shown.path : item.path;
  const isGif = path.toLowerCase().endsWith(".gif");
  const [sound] = useState(loadSound);
  // The web view's media player reads no page-scheme address: the recording plays from the
  // program's media server (or a blob where there is none).
  const [blobUrl, setBlobUrl] = useState<string | null>(null);
  useEffect(() => {
    setBroken(false);
    setBlobUrl(null);
    if (isGif) return;
    let live = true;
    let made: PlayerSource | null = null;
    playerSource(path, fileUrl(path))
      .then((s) => {
        if (!live) return s.release();
        made = s;
        setBlobUrl(s.url);
      })
      .catch((e: unknown) => {
        console.error("Could not load the recording:", e);
        if (live) setBroken(true);
      });
    return () => {
      live = false;
      made?.release();
    };
  }, [path, isGif]);
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    v.volume = sound.volume;
    v.muted = sound.muted;
  }, [blobUrl, sound]);
  useEffect(() => {
    if (seekTo === null || !video.current) return;
    video.current.currentTime = seekTo;
    void video.current.play().catch(() => undefined);
  }, [seekTo]);
  if (isGif) return <img className="lib-player" src={fileUrl(path)} alt="Recording" />;
  if (!broken && !blobUrl) return <div className="lib-player lib-broken">Loading…</div>;
  if (broken)
    return (
      <div className="lib-player lib-broken" role="status">
        <strong>This recording can’t be played here</strong>
        <span>The file is still there. Show it in its folder to open it in another app.</span>
      </div>
    );
  const seconds = shown ? shown.seconds : item.seconds;
  const at = seconds > 0 && seconds < 0.2 ? seconds / 2 : 0.1;
  return (
    <video
      // A media element of its own for every recording: one whose source changes under it can stay at
      // its first picture.
      key={path}
      ref={video}
      className="lib-player"
      aria-label="Recording"
      controls
      // Read ahead, so that Play starts the picture at once rather than after the first read.
      preload="auto"
      poster={!shown && item.picture ? fileUrl(item.picture) : undefined}
      src={blobUrl ? blobUrl + (!shown && item.picture ? "" : `#t=${at}`) : undefined}
      onError={() => setBroken(true)}
      onTimeUpdate={(e) => onPosition(e.currentTarget.currentTime)}
      onVolumeChange={(e) => {
        const v = e.currentTarget;
        localStorage.setItem(SOUND_KEY, JSON.stringify({ volume: Math.round(v.volume * 20) / 20, muted: v.muted }));
      }}
    />
  );
}

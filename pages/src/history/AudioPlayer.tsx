// The audio of a dictation in the Dictation view: read from the data folder into memory, drawn as
// bars, and played with a clock that follows the sound.
import { useEffect, useRef, useState } from "react";
import { commands, type HistoryEntry } from "../bridge/commands";
import { useCommand } from "../bridge/hooks";
import { invoke } from "../bridge/invoke";
import { clock, playedTime, summarizeWav, type PlayAnchor, type WavSummary } from "./logic";

export interface AudioState {
  url: string | null;
  summary: WavSummary | null;
  gone: boolean;
}

// The dictation's sound as read for one file name: its bytes and their summary, or gone where the
// file or its reading failed. Never a failure of its own, so that an old answer is never taken for
// the new entry's.
type EntrySound = { fileName: string; bytes: Uint8Array<ArrayBuffer>; summary: WavSummary | null } | { fileName: string; gone: true };

async function readEntrySound(fileName: string): Promise<EntrySound> {
  try {
    const path = await commands.getAudioFilePath(fileName);
    if (path.status !== "ok") throw new Error(path.error);
    // On Linux the page plays the file from memory: the file service reads it inside the data folder.
    const bytes = new Uint8Array(await invoke<number[]>("plugin:fs|read_file", { path: path.data, options: {} }));
    return { fileName, bytes, summary: summarizeWav(bytes) };
  } catch {
    return { fileName, gone: true };
  }
}

const NO_AUDIO: AudioState = { url: null, summary: null, gone: false };

export function useEntryAudio(entry: HistoryEntry | null): AudioState {
  const [state, setState] = useState<AudioState>(NO_AUDIO);
  const fileName = entry?.file_name ?? null;
  const read = useCommand(async () => (fileName ? readEntrySound(fileName) : null), [fileName]).data;
  const sound = read && read.fileName === fileName ? read : null;
  useEffect(() => {
    if (!sound || "gone" in sound) {
      setState(sound ? { url: null, summary: null, gone: true } : NO_AUDIO);
      return;
    }
    const url = URL.createObjectURL(new Blob([sound.bytes], { type: "audio/wav" }));
    setState({ url, summary: sound.summary, gone: false });
    return () => URL.revokeObjectURL(url);
  }, [sound]);
  return state;
}

export function AudioPlayer({ audio }: { audio: AudioState }) {
  const ref = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [failed, setFailed] = useState(false);
  const [starting, setStarting] = useState(false);
  const anchor = useRef<PlayAnchor | null>(null);
  const duration = audio.summary?.duration ?? 0;
  useEffect(() => {
    setPlaying(false);
    setStarting(false);
    setPosition(0);
    setFailed(false);
    anchor.current = null;
  }, [audio.url]);
  // The engine reports the time only now and then, on some sound servers not until the end: while
  // playing, the position follows every frame from where playback started (playedTime), so the
  // clock and the wave move with the sound instead of jumping to the end.
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const follow = () => {
      const el = ref.current;
      if (el) setPosition(playedTime(anchor.current, el.currentTime, performance.now(), duration, el.playbackRate || 1));
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [playing, duration]);
  if (audio.gone || failed) return <p className="dict-notice">The audio for this dictation is no longer kept</p>;
  if (!audio.url) return <div className="dict-player dict-player-waiting" aria-hidden="true" />;
  const toggle = () => {
    const el = ref.current;
    if (!el) return;
    if (el.paused) {
      setStarting(true);
      void el.play().catch(() => setFailed(true));
    } else el.pause();
  };
  const progress = duration > 0 ? position / duration : 0;
  return (
    <div className="dict-player">
      <audio
        ref={ref}
        src={audio.url}
        preload="auto"
        onPlaying={(e) => {
          // Resumed where it was paused (the clock's own count when the engine said less), or
          // from the start after the end.
          const from = e.currentTarget.currentTime === 0 && position < duration ? position : e.currentTarget.currentTime;
          anchor.current = { at: from, since: performance.now() };
          setStarting(false);
          setPlaying(true);
        }}
        onPause={(e) => {
          const el = e.currentTarget;
          setPosition((p) => (el.ended ? p : Math.max(p, el.currentTime)));
          anchor.current = null;
          setStarting(false);
          setPlaying(false);
        }}
        onEnded={(e) => {
          anchor.current = null;
          setPlaying(false);
          setPosition(e.currentTarget.duration || duration);
        }}
        onTimeUpdate={(e) => {
          const el = e.currentTarget;
          if (!anchor.current) setPosition(el.currentTime);
        }}
        onError={() => setFailed(true)}
      />
      <button className="dict-play" onClick={toggle} aria-label={playing ? "Pause" : "Play"} title={playing ? "Pause" : "Play"}>
        {playing ? "❚❚" : "▶"}
      </button>
      <div className="dict-wave" aria-hidden="true">
        {(audio.summary?.bars ?? []).map((b, i) => (
          <span key={i} className={i / 40 < progress ? "played" : ""} style={{ height: `${Math.max(6, b * 100)}%` }} />
        ))}
      </div>
      <input
        className="dict-seek"
        type="range"
        min={0}
        max={duration || 0}
        step={0.01}
        value={position}
        aria-label="Position in the audio"
        onChange={(e) => {
          const t = Number(e.currentTarget.value);
          if (ref.current) ref.current.currentTime = t;
          if (anchor.current) anchor.current = { at: t, since: performance.now() };
          setPosition(t);
        }}
      />
      <span className="dict-time">
        {starting ? "Starting…" : `${clock(position)} / ${clock(duration)}`}
      </span>
    </div>
  );
}

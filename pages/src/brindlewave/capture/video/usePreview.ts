// The card's preview at work: the recording's player (its source, its clock, play and pause as the
// user asks, paused while the card is away), the seek bar's presses and drags, and a press on the
// picture, which plays or pauses where it is let go and drags the recording out once it moves.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent, type SyntheticEvent } from "react";
import { commands } from "../../../bridge/commands";
import { playerSource, type PlayerSource } from "../../../library/playerSource";
import { isPicture, previewStart, seekTime, type Card } from "./card";

export function fileUrl(path: string): string {
  return "/library-files/" + encodeURIComponent(path);
}

// A press that moves this far (in pixels) drags the recording out instead of clicking.
const DRAG_DISTANCE = 4;

// The web view's media player reads no page-scheme address: the recording plays from the program's
// media server (or a blob where there is none). `fresh` runs with its length as each recording
// starts to load.
function useRecordingSource(path: string, seconds: number, picture: boolean, fresh: (seconds: number) => void): string | null {
  const [src, setSrc] = useState<string | null>(null);
  const latestFresh = useRef(fresh);
  latestFresh.current = fresh;
  useEffect(() => {
    if (picture) return;
    let live = true;
    let made: PlayerSource | null = null;
    setSrc(null);
    latestFresh.current(seconds);
    playerSource(path, fileUrl(path))
      .then((s) => {
        if (!live) return s.release();
        made = s;
        setSrc(s.url);
      })
      .catch((e: unknown) => console.error("The card could not load its recording:", e));
    return () => {
      live = false;
      made?.release();
    };
  }, [path, seconds, picture]);
  return src;
}

function usePauseWhenAway(pause: () => void) {
  useEffect(() => {
    const hidden = () => document.hidden && pause();
    window.addEventListener("blur", pause);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("blur", pause);
      document.removeEventListener("visibilitychange", hidden);
    };
  }, [pause]);
}

export function usePlayer(card: Card) {
  const video = useRef<HTMLVideoElement>(null);
  const picture = isPicture(card.path);
  // Playing: the video's clock runs ("playing" came and no "waiting" or "pause" since).
  const [playing, setPlaying] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [length, setLength] = useState(card.seconds);
  // Whether the user asked for it to play (pointer over it, or a click), which the stall watch follows.
  const wanted = useRef(false);
  const src = useRecordingSource(card.path, card.seconds, picture, (seconds) => {
    setElapsed(0);
    setLength(seconds);
  });

  const play = useCallback(() => {
    wanted.current = true;
    void video.current?.play().catch(() => undefined);
  }, []);
  const pause = useCallback(() => {
    wanted.current = false;
    video.current?.pause();
  }, []);
  usePauseWhenAway(pause);

  const seek = (to: number) => {
    const v = video.current;
    if (!v) return;
    v.currentTime = to;
    setElapsed(to);
  };
  const clock = (e: SyntheticEvent<HTMLVideoElement>) => setElapsed(e.currentTarget.currentTime);
  const media = {
    onLoadedMetadata: (e: SyntheticEvent<HTMLVideoElement>) => {
      const v = e.currentTarget;
      if (Number.isFinite(v.duration) && v.duration > 0) setLength(v.duration);
      if (v.currentTime === 0) v.currentTime = previewStart(card.seconds);
    },
    onCanPlay: (e: SyntheticEvent<HTMLVideoElement>) => {
      // The pointer came before the picture did: it plays once it can.
      const over = e.currentTarget.parentElement?.matches(":hover") ?? false;
      if ((wanted.current || over) && e.currentTarget.paused) play();
    },
    onPlaying: () => setPlaying(true),
    onWaiting: () => setPlaying(false),
    onPause: () => setPlaying(false),
    onTimeUpdate: clock,
    onSeeked: clock,
  };
  return { video, picture, src, playing, elapsed, length, play, pause, seek, media };
}

export type Player = ReturnType<typeof usePlayer>;

// A press on the bar seeks to where it is, and a drag keeps seeking until it is let go.
export function useSeekBar(length: number, seek: (to: number) => void) {
  const bar = useRef<HTMLDivElement>(null);
  const seeking = useRef(false);
  const seekTo = (clientX: number) => {
    const r = bar.current?.getBoundingClientRect();
    if (r) seek(seekTime(clientX, r.left, r.width, length));
  };
  const up = () => {
    seeking.current = false;
  };
  const handlers = {
    onPointerDown: (e: ReactPointerEvent<HTMLDivElement>) => {
      if (e.button !== 0) return;
      e.stopPropagation();
      seeking.current = true;
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        // A pointer the page does not know (a script's event) seeks without the capture.
      }
      seekTo(e.clientX);
    },
    onPointerMove: (e: ReactPointerEvent<HTMLDivElement>) => {
      if (seeking.current) seekTo(e.clientX);
    },
    onPointerUp: up,
    onPointerCancel: up,
  };
  return { bar, handlers };
}

// A press on the picture (not on its buttons or its bar): let go where it began it is a click that
// plays or pauses; moved with the button held it drags the recording out of the card.
export function usePreviewPress(player: Pick<Player, "video" | "picture" | "play" | "pause">) {
  const press = useRef<{ x: number; y: number } | null>(null);
  return {
    onMouseDown: (e: ReactMouseEvent) => {
      if (e.button !== 0 || (e.target as HTMLElement).closest("button, .vc-progress")) return;
      press.current = { x: e.clientX, y: e.clientY };
    },
    onMouseMove: (e: ReactMouseEvent) => {
      const p = press.current;
      if (!p) return;
      if (!(e.buttons & 1)) {
        press.current = null;
        return;
      }
      if (Math.hypot(e.clientX - p.x, e.clientY - p.y) >= DRAG_DISTANCE) {
        press.current = null;
        void commands.videoDragOut().catch(() => undefined);
      }
    },
    onMouseUp: () => {
      const p = press.current;
      press.current = null;
      if (!p || player.picture) return;
      if (player.video.current?.paused) player.play();
      else player.pause();
    },
  };
}

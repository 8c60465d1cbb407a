// The finished-recording card: a preview that plays under the pointer (a click plays or pauses it,
// its bar seeks) and can be dragged out, a status line about the transcript, the guide or the save,
// and Copy, Edit, Show in folder, Save (or Done) and More (Save as, Close, Delete). After Copy and
// after Delete it turns into a short note.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import { commands } from "../../../bridge/commands";
import { invoke, type CommandResult } from "../../../bridge/invoke";
import { subscribe } from "../../../bridge/hooks";
import { asCard, cardKey, formatSize, goneIn, guideAfter, isPicture, moveLight, previewStart, seekTime, statusLine, tildePath, transcriptAfter, type Card, type GuideState, type TranscriptState } from "./card";
import { formatDuration } from "./logic";
import { fill, videoTexts } from "./texts";
import { playerSource, type PlayerSource } from "../../../library/playerSource";

const t = videoTexts.card;

function fileUrl(path: string): string {
  return "/library-files/" + encodeURIComponent(path);
}

function failedResult(r: unknown): boolean {
  return !!r && typeof r === "object" && (r as CommandResult<unknown>).status === "error";
}

function closeCard() {
  void commands.videoCardClose().catch(() => undefined);
}

function Preview({ card }: { card: Card }) {
  const video = useRef<HTMLVideoElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const [src, setSrc] = useState<string | null>(null);
  // Playing: the video's clock runs ("playing" came and no "waiting" or "pause" since).
  const [playing, setPlaying] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [length, setLength] = useState(card.seconds);
  const press = useRef<{ x: number; y: number } | null>(null);
  const seeking = useRef(false);
  // Whether the user asked for it to play (pointer over it, or a click), which the stall watch follows.
  const wanted = useRef(false);
  const picture = isPicture(card.path);

  useEffect(() => {
    if (picture) return;
    let live = true;
    let made: PlayerSource | null = null;
    setSrc(null);
    setElapsed(0);
    setLength(card.seconds);
    // The web view's media player reads no page-scheme address: the recording plays from the
    // program's media server (or a blob where there is none).
    playerSource(card.path, fileUrl(card.path))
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
  }, [card.path, card.seconds, picture]);

  const play = useCallback(() => {
    wanted.current = true;
    void video.current?.play().catch(() => undefined);
  }, []);
  const pause = useCallback(() => {
    wanted.current = false;
    video.current?.pause();
  }, []);

  useEffect(() => {
    const hidden = () => document.hidden && pause();
    window.addEventListener("blur", pause);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("blur", pause);
      document.removeEventListener("visibilitychange", hidden);
    };
  }, [pause]);

  const seekTo = (clientX: number) => {
    const v = video.current;
    const r = bar.current?.getBoundingClientRect();
    if (!v || !r) return;
    const to = seekTime(clientX, r.left, r.width, length);
    v.currentTime = to;
    setElapsed(to);
  };
  const onBarDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    seeking.current = true;
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // A pointer the page does not know (a script's event) seeks without the capture.
    }
    seekTo(e.clientX);
  };
  const onBarMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (seeking.current) seekTo(e.clientX);
  };
  const onBarUp = () => {
    seeking.current = false;
  };

  const onDown = (e: ReactMouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button, .vc-progress")) return;
    press.current = { x: e.clientX, y: e.clientY };
  };
  const onMove = (e: ReactMouseEvent) => {
    const p = press.current;
    if (!p) return;
    if (!(e.buttons & 1)) {
      press.current = null;
      return;
    }
    if (Math.hypot(e.clientX - p.x, e.clientY - p.y) >= 4) {
      press.current = null;
      void commands.videoDragOut().catch(() => undefined);
    }
  };
  // A press let go where it began is a click: it plays or pauses.
  const onUp = () => {
    const p = press.current;
    press.current = null;
    if (!p || picture) return;
    if (video.current?.paused) play();
    else pause();
  };

  const duration = formatDuration(length * 1000);
  const shown = playing || elapsed > previewStart(card.seconds) + 0.05;
  return (
    <div
      className="vc-preview"
      aria-label={t.preview}
      onMouseEnter={play}
      onMouseLeave={pause}
      onMouseDown={onDown}
      onMouseMove={onMove}
      onMouseUp={onUp}
    >
      {picture ? (
        <img className="vc-media" src={fileUrl(card.path)} alt={t.preview} draggable={false} />
      ) : (
        // A new element for each recording: one whose source is changed under it may keep showing
        // the first picture of the new one, its clock standing, however often it is told to play.
        <video
          key={src ?? "none"}
          ref={video}
          className="vc-media"
          src={src ?? undefined}
          muted
          loop
          playsInline
          preload="auto"
          onLoadedMetadata={(e) => {
            const v = e.currentTarget;
            if (Number.isFinite(v.duration) && v.duration > 0) setLength(v.duration);
            if (v.currentTime === 0) v.currentTime = previewStart(card.seconds);
          }}
          onCanPlay={(e) => {
            // The pointer came before the picture did: it plays once it can.
            const over = e.currentTarget.parentElement?.matches(":hover") ?? false;
            if ((wanted.current || over) && e.currentTarget.paused) play();
          }}
          onPlaying={() => setPlaying(true)}
          onWaiting={() => setPlaying(false)}
          onPause={() => setPlaying(false)}
          onTimeUpdate={(e) => setElapsed(e.currentTarget.currentTime)}
          onSeeked={(e) => setElapsed(e.currentTarget.currentTime)}
        />
      )}
      <button className="vc-close" title={t.closeTitle} aria-label={t.closeTitle} onClick={closeCard}>
        ×
      </button>
      <span className="vc-hint">{t.dragHint}</span>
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
      {!picture && (
        <div
          ref={bar}
          className="vc-progress"
          role="slider"
          aria-label={t.seek}
          aria-valuemin={0}
          aria-valuemax={Math.round(length)}
          aria-valuenow={Math.round(elapsed)}
          onPointerDown={onBarDown}
          onPointerMove={onBarMove}
          onPointerUp={onBarUp}
          onPointerCancel={onBarUp}
        >
          <div style={{ width: `${length > 0 ? Math.min(100, (elapsed / length) * 100) : 0}%` }} />
        </div>
      )}
    </div>
  );
}

export function CardView() {
  const [card, setCard] = useState<Card | null>(null);
  const [saveDir, setSaveDir] = useState<string | null>(null);
  const [view, setView] = useState<"card" | "copied" | "deleted">("card");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [transcript, setTranscript] = useState<TranscriptState>(null);
  const [guide, setGuide] = useState<GuideState>(null);
  const [menu, setMenu] = useState(false);
  const [lit, setLit] = useState<number | null>(null);
  const [deletedAt, setDeletedAt] = useState(0);
  const [now, setNow] = useState(0);
  const busyRef = useRef(false);
  const cardRef = useRef<Card | null>(null);
  cardRef.current = card;
  const copyButton = useRef<HTMLButtonElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);

  const load = useCallback(() => {
    setFailed(false);
    busyRef.current = false;
    setBusy(false);
    setView("card");
    setMenu(false);
    void commands
      .videoCard()
      .then((c) => {
        const got = asCard(c);
        setCard(got);
        setTranscript(got?.transcript ? "done" : null);
        setGuide(got?.guide ? "done" : null);
      })
      .catch((e: unknown) => {
        console.error("The card could not read its recording:", e);
        closeCard();
      });
    void commands
      .videoSaveDir()
      .then((d) => setSaveDir(typeof d === "string" ? d : null))
      .catch(() => setSaveDir(null));
  }, []);

  useEffect(() => {
    const offs = [
      subscribe("video-card-open", () => load()),
      subscribe("video-transcript", (e) => {
        const next = transcriptAfter(cardRef.current, e);
        if (next === undefined) return;
        setTranscript(next);
        if (next === "done") {
          const path = cardRef.current?.path;
          void commands.videoCard().then((c) => {
            const got = asCard(c);
            if (got && got.path === path) setCard(got);
          });
        }
      }),
      subscribe("video-guide", (e) => {
        const next = guideAfter(cardRef.current, e);
        if (next !== undefined) setGuide(next);
      }),
    ];
    void commands.videoWindowReady().catch(() => undefined);
    load();
    return () => offs.forEach((off) => off());
  }, [load]);

  useEffect(() => {
    if (view === "card" && card && !menu) copyButton.current?.focus();
  }, [view, card, menu]);

  useEffect(() => {
    if (view !== "deleted") return;
    const id = window.setInterval(() => setNow(performance.now()), 250);
    return () => window.clearInterval(id);
  }, [view]);

  useEffect(() => {
    if (!menu) return;
    const outside = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!menuBox.current?.contains(target) && !moreButton.current?.contains(target)) setMenu(false);
    };
    window.addEventListener("mousedown", outside);
    return () => window.removeEventListener("mousedown", outside);
  }, [menu]);

  const run = useCallback(async (job: () => Promise<unknown>, after?: (answer: unknown) => void) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setFailed(false);
    try {
      const answer = await job();
      if (failedResult(answer)) setFailed(true);
      else after?.(answer);
    } catch (e) {
      console.error("A card action failed:", e);
      setFailed(true);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  const showAnswer = (answer: unknown) => {
    const r = answer as CommandResult<unknown>;
    const got = r.status === "ok" ? asCard(r.data) : null;
    if (got) setCard(got);
  };
  const copy = () =>
    view === "card" &&
    (setMenu(false),
    void run(
      () => commands.videoCopy(),
      () => {
        setView("copied");
        window.setTimeout(closeCard, 1200);
      },
    ));
  const save = () => void run(() => commands.videoSave(), showAnswer);
  const saveAs = () => (setMenu(false), void run(() => commands.videoSaveAs(), showAnswer));
  const reveal = () => void run(() => commands.videoReveal());
  const edit = () => void run(() => commands.videoStudioOpen());
  const remove = () =>
    (setMenu(false),
    void run(
      () => commands.videoDelete(),
      () => {
        setDeletedAt(performance.now());
        setNow(performance.now());
        setView("deleted");
      },
    ));
  const undo = () =>
    void commands
      .videoUndoDelete()
      .then((back) => back && setView("card"))
      .catch(() => undefined);

  const items: { label: string; key?: string; act: () => void; danger?: boolean }[] = [
    { label: t.saveAs, key: t.saveAsKey, act: saveAs },
    { label: t.close, key: t.closeKey, act: closeCard },
    { label: t.delete, act: remove, danger: true },
  ];

  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key === "Tab") document.documentElement.classList.add("vc-keyboard");
    if (menu) {
      if (e.key === "Escape" || e.key === "Tab") {
        e.preventDefault();
        setMenu(false);
        if (e.key === "Escape") moreButton.current?.focus();
        return;
      }
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setLit((l) => moveLight(l, e.key === "ArrowDown"));
        return;
      }
      if ((e.key === "Enter" || e.key === " ") && lit !== null) {
        e.preventDefault();
        if (lit < 2) items[lit].act();
        return;
      }
      if (!e.ctrlKey) return;
    }
    if (view !== "card" || !card) return;
    const k = cardKey(e, card);
    if (!k) return;
    e.preventDefault();
    if (k === "close") closeCard();
    else if (k === "copy") copy();
    else if (k === "save") save();
    else if (k === "saveAs") saveAs();
    else if (k === "edit") edit();
  };

  if (!card) return null;
  if (view === "copied")
    return (
      <div className="vc-card vc-note" onMouseDown={startMove}>
        <strong>{t.copied}</strong>
        <span className="vc-detail">{t.pasteHint}</span>
      </div>
    );
  if (view === "deleted")
    return (
      <div className="vc-card vc-note" onMouseDown={startMove}>
        <strong>{t.deleted}</strong>
        <span className="vc-detail">{fill(t.goneIn, { seconds: goneIn((now - deletedAt) / 1000) })}</span>
        <button className="vc-button" onClick={undo}>
          {t.undo}
        </button>
      </div>
    );

  const status = statusLine(card, failed, transcript, guide);
  const folder = saveDir ? tildePath(saveDir) : "";
  return (
    <div className="vc-card" aria-label={t.label} onKeyDown={onKey} onMouseDown={startMove}>
      <Preview card={card} />
      <div className={`vc-status${status?.alert ? " vc-alert" : ""}`} role={status?.alert ? "alert" : undefined}>
        {status && (
          <>
            <strong>{status.title}</strong>
            {status.detail && <span className="vc-detail"> · {status.detail}</span>}
          </>
        )}
      </div>
      <button ref={copyButton} className="vc-button vc-primary" title={t.copyTitle} disabled={busy} onClick={copy}>
        {t.copy}
        <kbd>{t.copyKey}</kbd>
      </button>
      <div className="vc-row">
        {card.editable && (
          <button className="vc-button" title={t.editTitle} disabled={busy} onClick={edit}>
            {t.edit}
          </button>
        )}
        <button className="vc-button" onClick={reveal}>
          {t.showInFinder}
        </button>
        {card.saved_in ? (
          <button className="vc-button" onClick={closeCard}>
            {t.done}
          </button>
        ) : (
          <>
            <button className="vc-button" title={fill(t.saveTitle, { folder })} disabled={busy} onClick={save}>
              {t.save}
            </button>
            <button
              ref={moreButton}
              className="vc-button vc-more"
              aria-label={t.more}
              aria-haspopup="menu"
              aria-expanded={menu}
              disabled={busy}
              onClick={(e) => {
                if (menu) {
                  setMenu(false);
                  return;
                }
                setMenu(true);
                setLit(e.detail === 0 ? 0 : null);
              }}
            >
              ···
            </button>
          </>
        )}
      </div>
      {menu && (
        <div className="vc-menu" role="menu" ref={menuBox} onMouseLeave={() => setLit(null)}>
          {items.map((it, i) => (
            <div key={it.label}>
              {it.danger && <div className="vc-separator" />}
              <button
                role="menuitem"
                className={`vc-item${lit === i ? " vc-lit" : ""}${it.danger ? " vc-danger" : ""}`}
                onMouseEnter={() => setLit(i)}
                onClick={it.act}
              >
                <span>{it.label}</span>
                {it.key && <kbd>{it.key}</kbd>}
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

// The card's background moves its window.
function startMove(e: ReactMouseEvent) {
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  void invoke("plugin:window|start_dragging", { label: "video_card" }).catch(() => undefined);
}

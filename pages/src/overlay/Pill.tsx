// The dictation pill: listening with its level meter, live text while streaming, working while the
// words are made, and the notices of a dictation with their one button. The window lets the mouse
// through except over the visible card; a drag on the card moves the window, a right click opens
// the native menu. While it records, the screenshots and copied texts that joined the dictation
// stand as a small stack; hovering it opens their previews, from which a shot opens large or leaves.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useReducer,
  useRef,
  useState,
  type CSSProperties,
  type MouseEvent as ReactMouseEvent,
} from "react";
import { pictureUrl } from "../brindlewave/capture/pictureUrl";
import { commands } from "../bridge/commands";
import { invoke } from "../bridge/invoke";
import type { EventName, EventPayloads } from "../bridge/events";
import { Subscriptions } from "../bridge/hooks";
import {
  isListening,
  meterBars,
  noticeButton,
  noticeButtonText,
  noticeText,
  readNotice,
  sideOf,
  takesMouse,
  BAR_COUNT,
  type NoticeButton,
  type PillState,
  type Side,
} from "./logic";
import { readStoryInkMode } from "../brindlewave/capture/video/storyInk";
import type { LabelSide } from "../bridge/generated/bindings";
import {
  chipText,
  EMPTY_STORY,
  penLabel,
  penTool,
  storyCount,
  storyReduce,
  zoneOf,
  type MarkerPhase,
  type Story,
} from "./story";

const LABEL = "recording_overlay";

function setIgnoreCursor(value: boolean) {
  invoke("plugin:window|set_ignore_cursor_events", { label: LABEL, value }).catch((e: unknown) =>
    console.error("Could not change the pill's mouse handling:", e),
  );
}

function runButton(button: NoticeButton) {
  const calls: Record<NoticeButton, () => Promise<void>> = {
    open_microphone_settings_from_pill: commands.openMicrophoneSettingsFromPill,
    download_missing_model_from_pill: commands.downloadMissingModelFromPill,
    open_home_from_pill: commands.openHomeFromPill,
    open_speech_models: commands.openSpeechModels,
  };
  calls[button]().catch((e: unknown) => console.error("The notice's button failed:", e));
}

async function learnSide(): Promise<Side> {
  const [right, settings] = await Promise.all([
    commands.pillOnRight().catch(() => false),
    commands.getAppSettings().catch(() => null),
  ]);
  const position = settings && settings.status === "ok" ? settings.data.overlay_position : undefined;
  return sideOf(right, position);
}

export function Pill() {
  const [shown, setShown] = useState(false);
  const [state, setState] = useState<PillState>("recording");
  const [side, setSide] = useState<Side>("bottom");
  const [bars, setBars] = useState<number[]>(() => meterBars([]));
  const [ready, setReady] = useState(false);
  const [silent, setSilent] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [working, setWorking] = useState<string | null>(null);
  // The out-of-minutes card: the window grows for it while that notice shows (not on a right bar).
  const [card, setCard] = useState(false);
  const [percent, setPercent] = useState<number | null>(null);
  const [live, setLive] = useState({ committed: "", tentative: "" });
  const [story, dispatchStory] = useReducer(storyReduce, EMPTY_STORY);
  const [previews, setPreviews] = useState(false);
  const [largeOpen, setLargeOpen] = useState(false);
  const [winHeight, setWinHeight] = useState(() => window.innerHeight);
  const [marker, setMarker] = useState<MarkerPhase>("off");
  // The previews shown as a list, one row for each capture.
  const [list, setList] = useState(false);
  // A tool's label and the side the window made room on.
  const [label, setLabel] = useState<{ side: LabelSide; text: string } | null>(null);
  const labelWanted = useRef<string | null>(null);
  const baseHeight = useRef(window.innerHeight);
  const storyRef = useRef<Story>(EMPTY_STORY);
  storyRef.current = story;
  const stackRef = useRef<HTMLDivElement | null>(null);
  const barRef = useRef<HTMLDivElement | null>(null);
  const cardRef = useRef<HTMLDivElement | null>(null);
  const showSeq = useRef(0);
  const takingMouse = useRef(true);
  const buttonDown = useRef(false);

  const mouse = useCallback((take: boolean) => {
    if (takingMouse.current === take) return;
    takingMouse.current = take;
    setIgnoreCursor(!take);
  }, []);

  useEffect(() => {
    const subs = new Subscriptions();
    const on = <K extends EventName>(event: K, fn: (payload: EventPayloads[K]) => void) => subs.on(event, fn);

    on("show-overlay", (payload) => {
      const next = typeof payload === "string" ? payload : "recording";
      const seq = ++showSeq.current;
      setNotice(null);
      setWorking(null);
      setPercent(null);
      if (isListening(next)) {
        setBars(meterBars([]));
        setLive({ committed: "", tentative: "" });
        setSilent(false);
        setReady(false);
      } else {
        takingMouse.current = false;
        mouse(true);
      }
      void learnSide().then((s) => {
        // A newer show or a hide that came meanwhile wins.
        if (seq !== showSeq.current) return;
        setSide(s);
        setState(next);
        setShown(true);
      });
    });
    on("hide-overlay", () => {
      ++showSeq.current;
      setShown(false);
      setNotice(null);
      takingMouse.current = false;
      mouse(true);
    });
    on("pill-placed", () => {
      void learnSide().then(setSide);
    });
    on("recording-ready", () => setReady(true));
    on("mic-level", (levels) => {
      setReady(true);
      setBars(meterBars(levels));
    });
    on("mic-silent", (v) => setSilent(v === true));
    on("overlay-notice", (p) => setNotice(readNotice(p)));
    on("overlay-working-notice", (p) => setWorking(readNotice(p)));
    on("overlay-model-percent", (p) => setPercent(typeof p === "number" ? p : null));
    on("stream-text-event", (p) =>
      setLive({
        committed: typeof p?.committed === "string" ? p.committed : "",
        tentative: typeof p?.tentative === "string" ? p.tentative : "",
      }),
    );
    on("story-pointer", (p) => {
      if (!p || buttonDown.current) return;
      // The previews bar takes the mouse as the card does.
      const boxes = [cardRef.current, barRef.current]
        .map((el) => el?.getBoundingClientRect())
        .filter((r): r is DOMRect => !!r && r.width > 0);
      const box = boxes.length
        ? boxes.reduce((a, b) => {
            const x = Math.min(a.x, b.x);
            const y = Math.min(a.y, b.y);
            return new DOMRect(x, y, Math.max(a.right, b.right) - x, Math.max(a.bottom, b.bottom) - y);
          })
        : null;
      const take = takesMouse(
        p,
        window.innerWidth,
        window.innerHeight,
        box ? { x: box.x, y: box.y, width: box.width, height: box.height } : null,
      );
      if (take !== null) mouse(take);
    });
    on("story-reset", () => {
      dispatchStory({ kind: "reset" });
      setPreviews(false);
      setList(false);
      setLargeOpen(false);
    });
    on("story-shot-added", (payload) => dispatchStory({ kind: "shot-added", payload }));
    on("story-shot-removed", (payload) => dispatchStory({ kind: "shot-removed", payload }));
    on("story-text-added", (payload) => dispatchStory({ kind: "text-added", payload }));
    on("story-text-removed", (payload) => dispatchStory({ kind: "text-removed", payload }));
    on("story-hover", (p) => {
      const inside = p?.inside === true;
      if (inside && storyCount(storyRef.current) === 0) return;
      if (!inside) setList(false);
      setPreviews((open) => {
        if (open !== inside) {
          if (inside) baseHeight.current = window.innerHeight;
          void commands.storyPreviewsOpen(inside).catch(() => undefined);
        }
        return inside;
      });
    });
    on("story-large-closed", () => setLargeOpen(false));
    on("story-marker", (p) => {
      const mode = readStoryInkMode(p);
      if (mode) setMarker(mode.phase);
    });
    return () => {
      subs.close();
      mouse(true);
    };
  }, [mouse]);

  useEffect(() => {
    const resized = () => setWinHeight(window.innerHeight);
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);

  // The last capture gone, or the dictation over: no previews.
  const count = storyCount(story);
  useEffect(() => {
    if ((count === 0 || !shown) && previews) {
      setPreviews(false);
      setList(false);
      void commands.storyPreviewsOpen(false).catch(() => undefined);
    }
  }, [count, shown, previews]);
  // The list's window has a row for each capture and one to go back (five show, the rest scroll).
  useEffect(() => {
    if (list && count > 0 && shown) void commands.storyListOpen(count + 1).catch(() => undefined);
  }, [list, count, shown]);
  const openList = () => {
    setList(true);
  };
  const closeList = () => {
    setList(false);
    void commands.storyPreviewsOpen(true).catch(() => undefined);
  };

  // The stack's rectangle, for the native pointer watch, whenever it is drawn or the window
  // changes size, while neither the previews nor the large view is open.
  useLayoutEffect(() => {
    if (previews || largeOpen || !stackRef.current) return;
    const r = stackRef.current.getBoundingClientRect();
    const zone = zoneOf({ x: r.x, y: r.y, width: r.width, height: r.height });
    if (zone) void commands.storyHoverZone(zone.x, zone.y, zone.width, zone.height).catch(() => undefined);
  });

  const showLarge = (n: number) => {
    void commands
      .storyShowLarge(n)
      .then((shownLarge) => {
        if (!shownLarge) return;
        setLargeOpen(true);
        setPreviews(false);
      })
      .catch((e: unknown) => console.error("Could not show the screenshot large:", e));
  };
  const removeShot = (n: number) => {
    if (story.sessionId === null) return;
    void commands.storyRemoveShot(story.sessionId, n).catch(() => undefined);
  };
  const removeText = (id: number) => {
    if (story.sessionId === null) return;
    void commands.storyRemoveText(story.sessionId, id).catch(() => undefined);
  };

  // The side bar asks to be wide while a notice or the silent-microphone hint shows.
  const wide = notice !== null || working !== null || silent;
  useEffect(() => {
    if (side === "right" && shown) void commands.pillWide(wide).catch(() => undefined);
  }, [side, shown, wide]);

  // A tool's label: the window makes room on the side the native side picks, and gives it back.
  const showLabel = (text: string) => {
    labelWanted.current = text;
    if (!label && !previews) baseHeight.current = window.innerHeight;
    void commands
      .pillLabelSide()
      .then((side) => (side && labelWanted.current === text ? commands.pillLabel(side).then((ok) => (ok ? side : null)) : null))
      .then((side) => {
        if (labelWanted.current !== text) return;
        setLabel(side ? { side, text } : null);
      })
      .catch(() => undefined);
  };
  const hideLabel = () => {
    labelWanted.current = null;
    setLabel((was) => {
      if (was) void commands.pillLabel(null).catch(() => undefined);
      return null;
    });
  };
  useEffect(() => {
    // The label follows the pen's phase while it shows.
    if (labelWanted.current !== null && label) {
      const text = penLabel(marker);
      labelWanted.current = text;
      if (text !== label.text) setLabel({ side: label.side, text });
    }
  }, [marker, label]);
  const listeningNow = isListening(state) && (notice ?? working) === null && shown;
  useEffect(() => {
    if (!listeningNow) hideLabel();
  }, [listeningNow]);

  const onMouseDown = (e: ReactMouseEvent) => {
    if (e.button !== 0 || e.ctrlKey) return;
    if ((e.target as HTMLElement).closest("button")) return;
    buttonDown.current = true;
    const up = () => {
      buttonDown.current = false;
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mouseup", up);
    if (side === "right") {
      void commands.overlayDragVertical().catch(() => undefined);
    } else {
      void commands
        .overlayDragStarted()
        .then(() => invoke("plugin:window|start_dragging", { label: LABEL }))
        .catch((err: unknown) => console.error("Could not move the pill:", err));
    }
  };
  const onContextMenu = (e: ReactMouseEvent) => {
    e.preventDefault();
    void commands.pillMenu().catch(() => undefined);
  };

  useEffect(() => {
    let gone = false;
    if (notice === "minutesOut") {
      void commands
        .pillCard(true)
        .then((open) => !gone && setCard(open))
        .catch(() => undefined);
    } else {
      setCard((was) => {
        if (was) void commands.pillCard(false).catch(() => undefined);
        return false;
      });
    }
    return () => {
      gone = true;
    };
  }, [notice]);
  const fromCard = (action: string) => {
    setCard(false);
    setNotice(null);
    void commands.minutesFromPill(action).catch((e: unknown) => console.error("The card's button failed:", e));
  };

  const code = notice ?? working;
  const button = notice ? noticeButton(notice) : null;
  const listening = isListening(state) && code === null;
  const classes = ["pill", `side-${side}`, shown ? "shown" : "hidden", `state-${state}`];
  if (code) classes.push("has-notice");

  const barShown = previews && listening && count > 0 && winHeight > baseHeight.current + 40;
  const bar = barShown && list ? (
    <div ref={barRef} className="story-bar story-list" data-testid="story-list" role="list">
      {story.shots.map((s) => (
        <div key={`s${s.n}`} className="story-row" role="listitem">
          <button className="story-thumb" title={`Screenshot ${s.n}: show large`} onClick={() => showLarge(s.n)}>
            <img src={pictureUrl(s.thumb)} alt="" />
          </button>
          <span className="story-row-text">{s.drawn ? `Drawing ${s.n}` : `Screenshot ${s.n}`}</span>
          <button className="story-remove" title="Take it out" aria-label={`Remove screenshot ${s.n}`} onClick={() => removeShot(s.n)}>
            ✕
          </button>
        </div>
      ))}
      {story.texts.map((t) => (
        <div key={`t${t.id}`} className="story-row text" role="listitem">
          <span className="story-row-text" title={t.text}>
            {chipText(t.text)}
          </span>
          <button className="story-remove" title="Take it out" aria-label={`Remove copied text ${t.id}`} onClick={() => removeText(t.id)}>
            ✕
          </button>
        </div>
      ))}
      <button className="story-list-back" onClick={closeList}>
        Back to the pictures
      </button>
    </div>
  ) : barShown ? (
    <div ref={barRef} className="story-bar" data-testid="story-previews">
      {story.shots.map((s) => (
        <div key={`s${s.n}`} className={s.drawn ? "story-preview drawn" : "story-preview"}>
          <button className="story-thumb" title={`Screenshot ${s.n}: show large`} onClick={() => showLarge(s.n)}>
            <img src={pictureUrl(s.thumb)} alt={`Screenshot ${s.n}`} />
          </button>
          <button className="story-remove" title="Take it out" aria-label={`Remove screenshot ${s.n}`} onClick={() => removeShot(s.n)}>
            ✕
          </button>
        </div>
      ))}
      {story.texts.map((t) => (
        <div key={`t${t.id}`} className="story-preview text">
          <span className="story-chip" title={t.text}>
            {chipText(t.text)}
          </span>
          <button className="story-remove" title="Take it out" aria-label={`Remove copied text ${t.id}`} onClick={() => removeText(t.id)}>
            ✕
          </button>
        </div>
      ))}
      <button className="story-add" title="Add a screenshot" aria-label="Add a screenshot" onClick={() => void commands.storyTakeScreenshot()}>
        +
      </button>
      <button className="story-add" title="Show as a list" aria-label="Show as a list" onClick={openList}>
        ☰
      </button>
    </div>
  ) : card && notice === "minutesOut" ? (
    <div ref={barRef} className="story-bar minutes-card" data-testid="minutes-card" role="dialog" aria-label="Out of Pravik minutes">
      <strong>Out of Pravik minutes</strong>
      <p>Dictation can go on with a speech model on this computer, free and private.</p>
      <span className="minutes-card-buttons">
        <button className="notice-button" onClick={() => fromCard("useFree")}>
          Use this computer
        </button>
        <button className="notice-button" onClick={() => fromCard("downloadFree")}>
          Get a free model…
        </button>
      </span>
    </div>
  ) : null;
  const withBar = bar !== null;
  const labelShown = label !== null && !withBar;
  const stageClasses = ["stage"];
  if (withBar) stageClasses.push("with-bar");
  if (labelShown) stageClasses.push(`with-label-${label.side}`);

  return (
    <div
      className={stageClasses.join(" ")}
      data-state={state}
      data-side={side}
      data-shown={shown ? "true" : "false"}
      style={withBar || labelShown ? ({ "--pill-area": `${baseHeight.current}px` } as CSSProperties) : undefined}
    >

      {side !== "top" ? bar : null}
      <div className="pill-area">
        <div ref={cardRef} className={classes.join(" ")} onMouseDown={onMouseDown} onContextMenu={onContextMenu}>
          {labelShown ? (
            <div className={`pill-label ${label.side}`} role="tooltip">
              {label.text}
            </div>
          ) : null}
          {code ? (
            <div className="notice" role="status">
              <span className="notice-icon" aria-hidden="true">
                !
              </span>
              <span className="notice-text">
                {noticeText(code)}
                {percent !== null && working ? ` (${Math.round(percent)}%)` : ""}
              </span>
              {button ? (
                <button className="notice-button" onClick={() => runButton(button)}>
                  {noticeButtonText(button)}
                </button>
              ) : null}
            </div>
          ) : listening ? (
            <div className="listening">
              <button className="round cancel" title="Cancel" aria-label="Cancel" onClick={() => void commands.cancelOperation()}>
                ✕
              </button>
              <div className={ready ? "meter" : "meter waiting"} aria-label="Microphone level">
                {bars.slice(0, BAR_COUNT).map((h, i) => (
                  <span key={i} className="bar" style={{ "--h": h.toFixed(3) } as CSSProperties} />
                ))}
              </div>
              {count > 0 ? (
                <div
                  ref={stackRef}
                  className="story-stack"
                  data-testid="story-stack"
                  title={`${count} added to this dictation`}
                >
                  {story.shots.slice(-3).map((s, i) => (
                    <img key={s.n} src={pictureUrl(s.thumb)} alt="" style={{ "--i": i } as CSSProperties} />
                  ))}
                  {story.shots.length === 0 ? <span className="story-stack-text">T</span> : null}
                  <span className="story-count">{count}</span>
                </div>
              ) : null}
              <button
                className={marker === "drawing" ? "round pen active" : "round pen"}
                aria-label={penLabel(marker)}
                aria-pressed={marker === "drawing"}
                data-testid="marker-pen"
                onMouseEnter={() => showLabel(penLabel(marker))}
                onMouseLeave={hideLabel}
                onClick={() => void commands.storyMarkerTool(penTool(marker)).catch(() => undefined)}
              >
                ✎
              </button>
              <button className="round finish" title="Done" aria-label="Done" onClick={() => void commands.finishDictation()}>
                ✓
              </button>
            </div>
          ) : (
            <div className="working" role="status">
              <span className="dots" aria-hidden="true">
                <span />
                <span />
                <span />
              </span>
              <span className="working-text">{state === "processing" ? "Tidying up…" : "Transcribing…"}</span>
            </div>
          )}
          {state === "streaming" && listening ? (
            <div className="live-text">
              <p>
                {live.committed}
                <span className="tentative">{live.tentative}</span>
                {!live.committed && !live.tentative ? <span className="tentative">Listening…</span> : null}
              </p>
            </div>
          ) : null}
          {silent && listening ? <div className="hint">Your microphone sends only silence</div> : null}
        </div>
      </div>
      {side === "top" ? bar : null}

    </div>
  );
}

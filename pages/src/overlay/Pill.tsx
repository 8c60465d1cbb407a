// The dictation pill: listening with its level meter, live text while streaming, working while the
// words are made, and the notices of a dictation with their one button. The window lets the mouse
// through except over the visible card; a drag on the card moves the window, a right click opens
// the native menu. While it records, the screenshots and copied texts that joined the dictation
// stand as a small stack; hovering it opens their previews, from which a shot opens large or leaves.
// Its state is view.ts's reducer; usePill.ts holds its work with the native side, panels.tsx what
// it draws.
import { useRef, type CSSProperties } from "react";
import { Listening, Live, MinutesCard, Notice, StoryList, StoryPreviews, Working } from "./panels";
import {
  useDictationEvents,
  useMinutesCard,
  useMouse,
  useMove,
  usePenLabel,
  usePillView,
  usePointerWatch,
  useStory,
  useWideSideBar,
  useWindowHeight,
} from "./usePill";
import { barOf, listening as listeningOf, shownCode } from "./view";
import { penLabel } from "./story";

export function Pill() {
  const [view, dispatch, current] = usePillView();
  const baseHeight = useRef(window.innerHeight);
  const stackRef = useRef<HTMLDivElement | null>(null);
  const barRef = useRef<HTMLDivElement | null>(null);
  const cardRef = useRef<HTMLDivElement | null>(null);
  const winHeight = useWindowHeight();

  const mouse = useMouse();
  const move = useMove(view.side);
  useDictationEvents(dispatch, current, mouse);
  usePointerWatch(mouse, cardRef, barRef, move.buttonDown);
  const story = useStory(view, dispatch, current, baseHeight, stackRef);
  const label = usePenLabel(view, baseHeight);
  const answerCard = useMinutesCard(view.notice, dispatch, current);
  useWideSideBar(view);

  const { state, side, shown } = view;
  const code = shownCode(view);
  const listening = listeningOf(view);
  const classes = ["pill", `side-${side}`, shown ? "shown" : "hidden", `state-${state}`];
  if (code) classes.push("has-notice");

  const barKind = barOf(view, winHeight, baseHeight.current);
  const bar =
    barKind === "list" ? (
      <StoryList story={view.story} actions={story} barRef={barRef} />
    ) : barKind === "previews" ? (
      <StoryPreviews story={view.story} actions={story} barRef={barRef} />
    ) : barKind === "card" ? (
      <MinutesCard onAnswer={answerCard} barRef={barRef} />
    ) : null;
  const shownLabel = bar === null ? label.label : null;
  const stageClasses = ["stage"];
  if (bar) stageClasses.push("with-bar");
  if (shownLabel) stageClasses.push(`with-label-${shownLabel.side}`);

  return (
    <div
      className={stageClasses.join(" ")}
      data-state={state}
      data-side={side}
      data-shown={shown ? "true" : "false"}
      style={bar || shownLabel ? ({ "--pill-area": `${baseHeight.current}px` } as CSSProperties) : undefined}
    >
      {side !== "top" ? bar : null}
      <div className="pill-area">
        <div ref={cardRef} className={classes.join(" ")} onMouseDown={move.onMouseDown} onContextMenu={move.onContextMenu}>
          {shownLabel ? (
            <div className={`pill-label ${shownLabel.side}`} role="tooltip">
              {shownLabel.text}
            </div>
          ) : null}
          {code ? (
            <Notice code={code} isNotice={view.notice !== null} percent={view.working ? view.percent : null} />
          ) : listening ? (
            <Listening
              bars={view.bars}
              ready={view.ready}
              story={view.story}
              stackRef={stackRef}
              marker={view.marker}
              onPenEnter={() => label.show(penLabel(view.marker))}
              onPenLeave={label.hide}
            />
          ) : (
            <Working state={state} />
          )}
          {state === "streaming" && listening ? <Live live={view.live} /> : null}
          {view.silent && listening ? <div className="hint">Your microphone sends only silence</div> : null}
        </div>
      </div>
      {side === "top" ? bar : null}
    </div>
  );
}

// The dictation marker's window: a see-through page over the screen on which the marker draws in
// the ink's red; its hint shows while drawing and goes before the shot, and the ink fades after it.
import { useEffect, useReducer, useRef, useState } from "react";
import { commands } from "../../../bridge/commands";
import { useEventsReady } from "../../../bridge/hooks";
import { INK_OPACITY } from "./ink";
import { inkPointerProps, paint } from "./InkView";
import { readStoryInkMode, StoryInkModel, storyInkText } from "./storyInk";

export const STORY_FADE_MS = 1100;

export function StoryInkView({ model: given }: { model?: StoryInkModel }) {
  // One model for the page's life: the view draws again on every change.
  const [model] = useState(() => given ?? new StoryInkModel());
  const ink = useRef<HTMLCanvasElement>(null);
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    let frame = 0;
    const redraw = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const all = [...model.strokes, ...(model.current ? [model.current] : [])];
        paint(
          ink.current,
          all.map((points, id) => ({ id, points })),
        );
      });
    };
    model.onChange(() => {
      redraw();
      refresh();
    });
    window.addEventListener("resize", redraw);
    return () => window.removeEventListener("resize", redraw);
  }, [model]);
  useEventsReady(
    {
      "story-marker": (p) => {
        const mode = readStoryInkMode(p);
        if (mode) model.setMode(mode);
      },
    },
    () =>
      void model
        .load()
        .then(() => commands.videoWindowReady())
        .catch((e: unknown) => console.error("The marker's window cannot follow the marker:", e)),
    [model],
  );
  const phase = model.mode.phase;
  const text = storyInkText(model.mode);
  return (
    <div
      className={`story-ink phase-${phase}`}
      data-phase={phase}
      style={{ position: "fixed", inset: 0, cursor: phase === "drawing" ? "crosshair" : "default" }}
      {...inkPointerProps(model)}
    >
      <canvas
        ref={ink}
        style={{
          position: "absolute",
          inset: 0,
          width: "100%",
          height: "100%",
          opacity: phase === "fading" ? 0 : INK_OPACITY,
          transition: phase === "fading" ? `opacity ${STORY_FADE_MS}ms ease-in` : "none",
        }}
      />
      {text ? (
        <div className="story-ink-hint" role="status">
          {text}
        </div>
      ) : null}
    </div>
  );
}

// The ink window's page: a full-window canvas the marker draws on, in the ink's red, with a second
// canvas on which cleared ink fades out.
import { useEffect, useRef } from "react";
import { commands } from "../../../bridge/commands";
import { useEventsReady } from "../../../bridge/hooks";
import { FADE_MS, INK_COLOUR, INK_OPACITY, INK_WIDTH, InkModel, strokePath, type Stroke } from "./ink";

export function paint(canvas: HTMLCanvasElement | null, strokes: Stroke[]) {
  if (!canvas) return;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(window.innerWidth * ratio),
    h = Math.round(window.innerHeight * ratio);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const g = canvas.getContext("2d");
  if (!g) return;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, window.innerWidth, window.innerHeight);
  g.strokeStyle = g.fillStyle = INK_COLOUR;
  g.lineWidth = INK_WIDTH;
  g.lineCap = "round";
  g.lineJoin = "round";
  for (const s of strokes) {
    g.beginPath();
    for (const step of strokePath(s.points)) {
      if (step[0] === "dot") {
        g.arc(step[1], step[2], INK_WIDTH / 2, 0, Math.PI * 2);
        g.fill();
      } else if (step[0] === "move") g.moveTo(step[1], step[2]);
      else if (step[0] === "line") g.lineTo(step[1], step[2]);
      else if (step[0] === "quad") g.quadraticCurveTo(step[1], step[2], step[3], step[4]);
    }
    g.stroke();
  }
}

export function InkView({ model = new InkModel() }: { model?: InkModel }) {
  const ink = useRef<HTMLCanvasElement>(null);
  const fade = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    let frame = 0;
    const redraw = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const all = [...model.strokes, ...(model.current ? [{ id: 0, points: model.current.points }] : [])];
        paint(ink.current, all);
      });
    };
    model.onChange(redraw);
    window.addEventListener("resize", redraw);
    return () => window.removeEventListener("resize", redraw);
  }, [model]);
  useEventsReady(
    {
      "video-ink-mode": (mode) => model.setMode(mode),
      "video-ink-clear": () => {
        paint(fade.current, [...model.strokes, ...(model.current ? [{ id: 0, points: model.current.points }] : [])]);
        model.clear();
        const f = fade.current;
        if (f) {
          f.getAnimations().forEach((a) => a.cancel());
          f.animate([{ opacity: 1 }, { opacity: 0 }], { duration: FADE_MS, easing: "ease-in", fill: "forwards" });
        }
      },
    },
    // The window is shown once the page listens and knows the take: it says so, as every recording page does.
    () =>
      void model
        .load()
        .then(() => commands.videoWindowReady())
        .catch((e) => console.error("The ink window cannot follow the recording:", e)),
    [model],
  );
  return (
    <div
      className="ink-page"
      style={{ position: "fixed", inset: 0, opacity: INK_OPACITY, cursor: "crosshair" }}
      {...inkPointerProps(model)}
    >
      <canvas ref={fade} style={{ position: "absolute", inset: 0, width: "100%", height: "100%" }} />
      <canvas ref={ink} style={{ position: "absolute", inset: 0, width: "100%", height: "100%" }} />
    </div>
  );
}

// The pointer handlers of a drawing sheet: the left button draws a stroke (with every coalesced
// point of a move), the menu never opens.
export function inkPointerProps(model: {
  down(p: { x: number; y: number }): boolean;
  move(points: { x: number; y: number }[]): void;
  up(): void;
}) {
  return {
    onContextMenu: (e: React.MouseEvent) => e.preventDefault(),
    onPointerDown: (e: React.PointerEvent<HTMLElement>) => {
      if (e.button === 0 && model.down({ x: e.clientX, y: e.clientY })) e.currentTarget.setPointerCapture(e.pointerId);
    },
    onPointerMove: (e: React.PointerEvent) => {
      const events = e.nativeEvent.getCoalescedEvents?.() ?? [e.nativeEvent];
      model.move(events.map((c) => ({ x: c.clientX, y: c.clientY })));
    },
    onPointerUp: () => model.up(),
    onPointerCancel: () => model.up(),
  };
}

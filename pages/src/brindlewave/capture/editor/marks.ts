// The annotation editor's marks, kept in the picture's own pixels so that the finished PNG has the
// screenshot's full resolution: pen strokes, arrows, boxes and text, drawn in the order made.
export type Tool = "pen" | "arrow" | "box" | "text";
export type Point = { x: number; y: number };
export type Mark =
  | { kind: "pen"; color: string; width: number; points: Point[] }
  | { kind: "arrow"; color: string; width: number; from: Point; to: Point }
  | { kind: "box"; color: string; width: number; from: Point; to: Point }
  | { kind: "text"; color: string; size: number; at: Point; text: string };

export const COLORS = ["#e5322d", "#f5b300", "#1f7ae0", "#1d1d1f"] as const;

// Line widths and text size in points; the picture's scale makes them as thick on the screen.
export const LINE_POINTS = 4;
export const TEXT_POINTS = 22;

// The box a drag spans, whichever way it went.
export function spanBox(from: Point, to: Point): { x: number; y: number; width: number; height: number } {
  return {
    x: Math.min(from.x, to.x),
    y: Math.min(from.y, to.y),
    width: Math.abs(to.x - from.x),
    height: Math.abs(to.y - from.y),
  };
}

// The two back corners of an arrow's head at `to`, sized by the line width.
export function arrowHead(from: Point, to: Point, width: number): [Point, Point] {
  const angle = Math.atan2(to.y - from.y, to.x - from.x);
  const length = Math.max(12, width * 4.5);
  const spread = Math.PI / 7;
  return [
    { x: to.x - length * Math.cos(angle - spread), y: to.y - length * Math.sin(angle - spread) },
    { x: to.x - length * Math.cos(angle + spread), y: to.y - length * Math.sin(angle + spread) },
  ];
}

// A click without a drag makes no arrow or box; a text without letters is no mark.
export function isMeaningful(m: Mark): boolean {
  switch (m.kind) {
    case "pen":
      return m.points.length > 0;
    case "arrow":
      return Math.hypot(m.to.x - m.from.x, m.to.y - m.from.y) >= 4;
    case "box": {
      const b = spanBox(m.from, m.to);
      return b.width >= 3 && b.height >= 3;
    }
    case "text":
      return m.text.trim().length > 0;
  }
}

export function drawMark(ctx: CanvasRenderingContext2D, m: Mark): void {
  ctx.save();
  ctx.strokeStyle = m.color;
  ctx.fillStyle = m.color;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  switch (m.kind) {
    case "pen": {
      ctx.lineWidth = m.width;
      ctx.beginPath();
      const [first, ...rest] = m.points;
      ctx.moveTo(first.x, first.y);
      if (rest.length === 0) ctx.lineTo(first.x + 0.01, first.y);
      for (const p of rest) ctx.lineTo(p.x, p.y);
      ctx.stroke();
      break;
    }
    case "arrow": {
      ctx.lineWidth = m.width;
      const [a, b] = arrowHead(m.from, m.to, m.width);
      // The shaft stops inside the head so that its round end does not poke through the point.
      const back = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
      ctx.beginPath();
      ctx.moveTo(m.from.x, m.from.y);
      ctx.lineTo(back.x, back.y);
      ctx.stroke();
      ctx.beginPath();
      ctx.moveTo(m.to.x, m.to.y);
      ctx.lineTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.closePath();
      ctx.fill();
      break;
    }
    case "box": {
      ctx.lineWidth = m.width;
      const r = spanBox(m.from, m.to);
      ctx.strokeRect(r.x, r.y, r.width, r.height);
      break;
    }
    case "text": {
      ctx.font = `600 ${m.size}px system-ui, sans-serif`;
      ctx.textBaseline = "top";
      // A light outline keeps the words readable on any part of a screenshot.
      ctx.lineWidth = Math.max(2, m.size / 6);
      ctx.strokeStyle = "rgba(255,255,255,0.9)";
      m.text.split("\n").forEach((line, i) => {
        ctx.strokeText(line, m.at.x, m.at.y + i * m.size * 1.2);
        ctx.fillText(line, m.at.x, m.at.y + i * m.size * 1.2);
      });
      break;
    }
  }
  ctx.restore();
}

// The Base64 part of a "data:image/png;base64,..." address.
export function base64Of(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma >= 0 ? dataUrl.slice(comma + 1) : dataUrl;
}

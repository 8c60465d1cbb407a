// The annotation editor's marks: the arrow's head, the box a stroke spans, which marks are worth
// keeping, and the picture's data and page address.
import { describe, expect, it } from "vitest";
import { pictureUrl } from "../pictureUrl";
import { arrowHead, base64Of, isMeaningful, spanBox, type Mark } from "./marks";

describe("annotation marks", () => {
  it("span the same box whichever way the drag went", () => {
    const want = { x: 10, y: 20, width: 30, height: 40 };
    expect(spanBox({ x: 10, y: 20 }, { x: 40, y: 60 })).toEqual(want);
    expect(spanBox({ x: 40, y: 60 }, { x: 10, y: 20 })).toEqual(want);
    expect(spanBox({ x: 40, y: 20 }, { x: 10, y: 60 })).toEqual(want);
  });

  it("put the arrow's head behind its point, on both sides of the shaft", () => {
    const [a, b] = arrowHead({ x: 0, y: 0 }, { x: 100, y: 0 }, 4);
    expect(a.x).toBeLessThan(100);
    expect(b.x).toBeCloseTo(a.x);
    expect(a.y).toBeCloseTo(-b.y);
    expect(Math.abs(a.y)).toBeGreaterThan(0);
  });

  it("drop clicks that drew nothing", () => {
    const cases: [Mark, boolean][] = [
      [{ kind: "arrow", color: "red", width: 4, from: { x: 5, y: 5 }, to: { x: 6, y: 6 } }, false],
      [{ kind: "arrow", color: "red", width: 4, from: { x: 5, y: 5 }, to: { x: 60, y: 6 } }, true],
      [{ kind: "box", color: "red", width: 4, from: { x: 5, y: 5 }, to: { x: 90, y: 6 } }, false],
      [{ kind: "box", color: "red", width: 4, from: { x: 5, y: 5 }, to: { x: 90, y: 60 } }, true],
      [{ kind: "text", color: "red", size: 22, at: { x: 5, y: 5 }, text: "  " }, false],
      [{ kind: "text", color: "red", size: 22, at: { x: 5, y: 5 }, text: "here" }, true],
      [{ kind: "pen", color: "red", width: 4, points: [] }, false],
      [{ kind: "pen", color: "red", width: 4, points: [{ x: 1, y: 1 }] }, true],
    ];
    for (const [mark, meaningful] of cases) expect(isMeaningful(mark)).toBe(meaningful);
  });

  it("send the PNG without its data-address prefix", () => {
    expect(base64Of("data:image/png;base64,iVBORw0KGgo=")).toBe("iVBORw0KGgo=");
  });

  it("address a picture by its path in hexadecimal, multi-byte letters included", () => {
    expect(pictureUrl("/a b")).toBe("/capture-files/2f612062");
    expect(pictureUrl("/é")).toBe("/capture-files/2fc3a9");
  });
});

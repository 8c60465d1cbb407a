// The recording pages' own tooltips: when one shows and where it goes. A tooltip shows after the
// pointer has rested on a control for a while, but at once when the previous one has only just
// closed, so running the pointer along a row of buttons does not wait at every button.

export const TIP_DELAY_MS = 450;
export const TIP_FOLLOW_MS = 300;
// Gap between the tooltip and the bar, and the least margin to the window's edges.
export const TIP_GAP = 6;

export interface Tip {
  text: string;
  // The control's box in window coordinates.
  left: number;
  top: number;
  width: number;
}

// Decides when the tooltip shows and hides; `onChange` gets the tip to draw, or null.
export class TipTimer {
  private pending: ReturnType<typeof setTimeout> | null = null;
  private shown: Tip | null = null;
  private closedAt = -Infinity;

  constructor(
    private readonly onChange: (tip: Tip | null) => void,
    private readonly now: () => number = () => performance.now(),
  ) {}

  // The pointer came onto a control.
  enter(tip: Tip): void {
    this.cancel();
    if (this.shown || this.now() - this.closedAt < TIP_FOLLOW_MS) {
      this.show(tip);
      return;
    }
    this.pending = setTimeout(() => {
      this.pending = null;
      this.show(tip);
    }, TIP_DELAY_MS);
  }

  // The pointer left the control, pressed it, or the control went away.
  leave(): void {
    this.cancel();
    if (!this.shown) return;
    this.shown = null;
    this.closedAt = this.now();
    this.onChange(null);
  }

  // The page is going away: nothing may fire later.
  dispose(): void {
    this.cancel();
    this.shown = null;
  }

  private show(tip: Tip): void {
    this.shown = tip;
    this.onChange(tip);
  }

  private cancel(): void {
    if (this.pending !== null) clearTimeout(this.pending);
    this.pending = null;
  }
}

// Where the tooltip of `tip` goes: centred over its control, its lower edge TIP_GAP above
// `barTop` (or above the control, for one that stands above the bar), and kept TIP_GAP inside
// the window. Returns the tooltip's left edge and the y of its lower edge.
export function placeTip(
  tip: Tip,
  tipWidth: number,
  barTop: number,
  windowWidth: number,
): { left: number; bottom: number } {
  const centred = tip.left + tip.width / 2 - tipWidth / 2;
  const most = windowWidth - TIP_GAP - tipWidth;
  // A tooltip wider than the room left starts at the left margin.
  const left = most < TIP_GAP ? TIP_GAP : Math.min(Math.max(centred, TIP_GAP), most);
  return { left, bottom: Math.min(barTop, tip.top) - TIP_GAP };
}

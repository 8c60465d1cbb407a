// The usage switch: shows the new position at once and goes back when saving it fails.
import { commands } from "../bridge/commands";

export const USAGE_TERMS =
  "privacy, usage, statistics, stats, tracking, anonymous, data, telemetry, analytics, counts";

export async function flipUsage(previous: boolean, next: boolean, show: (v: boolean) => void): Promise<boolean> {
  show(next);
  try {
    const r = await commands.setUsageCounts(next);
    if (r.status === "ok") return true;
  } catch {
    // Falls through: the switch goes back.
  }
  show(previous);
  return false;
}

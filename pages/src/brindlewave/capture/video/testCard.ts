// One recording as the card reads it, for the card's tests to vary.
import type { Card } from "./card";

export const testCard: Card = {
  path: "/home/ana/.local/share/com.pravik.desktop/videos/Recording-1.mp4",
  seconds: 12,
  bytes: 2_500_000,
  saved_in: null,
  events: null,
  editable: true,
  transcript: null,
  guide: null,
  kept_days: 1,
};

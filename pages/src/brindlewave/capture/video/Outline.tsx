// The frame drawn round the area or window being recorded.
import { useState } from "react";
import { commands } from "../../../bridge/commands";
import { useEventsReady } from "../../../bridge/hooks";
import { outlineBox, type OutlineBox } from "./logic";

export function Outline() {
  const [box, setBox] = useState<OutlineBox | null>(null);
  useEventsReady(
    { "video-outline": (b) => setBox(outlineBox(b)) },
    () => void commands.videoWindowReady().catch((e) => console.error("The outline cannot follow the recording:", e)),
  );
  if (!box) return null;
  return <div className="vo-frame" style={{ left: box.x - 3, top: box.y - 3, width: box.width + 6, height: box.height + 6 }} />;
}

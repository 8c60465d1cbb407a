// The frame drawn round the area or window being recorded.
import { useEffect, useState } from "react";
import { commands } from "../../../bridge/commands";
import { listen } from "../../../bridge/events";
import { outlineBox, type OutlineBox } from "./logic";

export function Outline() {
  const [box, setBox] = useState<OutlineBox | null>(null);
  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    listen("video-outline", (m) => setBox(outlineBox(m.payload)))
      .then((u) => {
        unlisten = u;
        return commands.videoWindowReady();
      })
      .catch((e) => console.error("The outline cannot follow the recording:", e));
    return () => void unlisten?.();
  }, []);
  if (!box) return null;
  return <div className="vo-frame" style={{ left: box.x - 3, top: box.y - 3, width: box.width + 6, height: box.height + 6 }} />;
}

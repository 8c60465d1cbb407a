// The big 3-2-1 before a Studio recording (and before carrying on after a thrown-away take).
import { useEffect, useState } from "react";
import { commands } from "../../../bridge/commands";
import { listen } from "../../../bridge/events";
import { currentCaptureKeys } from "../../../app/startup";
import { displayKeys } from "../../../settings/logic";
import { countdownDigit } from "./logic";
import { fill, videoTexts } from "./texts";

export function Countdown() {
  const [digit, setDigit] = useState<{ n: number; seq: number } | null>(null);
  const [studio, setStudio] = useState(false);
  useEffect(() => {
    const undo: Array<() => Promise<void>> = [];
    let seq = 0;
    const follow = async () => {
      undo.push(
        await listen("video-countdown", (m) => {
          const n = countdownDigit(m.payload);
          // Each number is shown afresh, so its entrance plays again.
          setDigit(n === null ? null : { n, seq: ++seq });
        }),
      );
      undo.push(await listen("video-countdown-starts", (m) => setStudio(m.payload === true)));
      await commands.videoWindowReady();
    };
    follow().catch((e) => console.error("The countdown cannot follow the recording:", e));
    return () => undo.forEach((u) => void u());
  }, []);
  if (!digit) return null;
  const keys = displayKeys(currentCaptureKeys()["video_record"]?.current).join("+");
  const t = videoTexts.countdown;
  return (
    <div className="vc-window">
      <div className="vc-disc" key={digit.seq} aria-label={fill(t.label, { seconds: digit.n })}>
        {digit.n}
      </div>
      {studio && (
        <div className="vc-studio">
          <strong>{t.studio}</strong> <span>{fill(t.cancel, { keyRecord: keys })}</span>
        </div>
      )}
    </div>
  );
}

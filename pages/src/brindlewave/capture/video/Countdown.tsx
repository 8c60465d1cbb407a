// The big 3-2-1 before a Studio recording (and before carrying on after a thrown-away take).
import { useRef, useState } from "react";
import { commands } from "../../../bridge/commands";
import { useEventsReady } from "../../../bridge/hooks";
import { currentCaptureKeys } from "../../../app/startup";
import { displayKeys } from "../../../settings/logic";
import { countdownDigit } from "./logic";
import { fill, videoTexts } from "./texts";

export function Countdown() {
  const [digit, setDigit] = useState<{ n: number; seq: number } | null>(null);
  const [studio, setStudio] = useState(false);
  const seq = useRef(0);
  useEventsReady(
    {
      "video-countdown": (p) => {
        const n = countdownDigit(p);
        // Each number is shown afresh, so its entrance plays again.
        setDigit(n === null ? null : { n, seq: ++seq.current });
      },
      "video-countdown-starts": (p) => setStudio(p === true),
    },
    () => void commands.videoWindowReady().catch((e) => console.error("The countdown cannot follow the recording:", e)),
  );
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

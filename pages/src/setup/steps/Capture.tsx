// The set-up's capture step: the screenshot and recording tools, each to try.
import { CAPTURES_FROM_TRAY, type CaptureKeys } from "../../app/dictationKey";

const CAPTURE_TOOLS: { kind: string; id: string; title: string; what: string }[] = [
  { kind: "annotate", id: "quick_annotate", title: "Mark up an area", what: "Draw arrows and boxes, then paste it" },
  { kind: "text", id: "quick_text", title: "Copy text from the screen", what: "Text in pictures becomes text you can paste" },
  { kind: "video", id: "video_record", title: "Record the screen", what: "With your voice and captions" },
];

export function Capture({
  message,
  onTry,
  captureKeys,
}: {
  message: string | null;
  onTry: (kind: string) => void;
  captureKeys: CaptureKeys | null;
}) {
  return (
    <div className="su-body">
      <h1>Capture what you see</h1>
      <p className="su-lead" data-testid="capture-lead">
        {captureKeys?.reach === "unavailable"
          ? `${CAPTURES_FROM_TRAY} Try one here, or go on.`
          : "Screenshots and recordings are one shortcut away. Try one, or go on."}
      </p>
      <div className="su-tools">
        {CAPTURE_TOOLS.map((t) => (
          <button key={t.kind} className="su-tool" onClick={() => onTry(t.kind)}>
            <strong>{t.title}</strong>
            <span>{t.what}</span>
          </button>
        ))}
      </div>
      {message ? <p className="su-error">{message}</p> : null}
    </div>
  );
}

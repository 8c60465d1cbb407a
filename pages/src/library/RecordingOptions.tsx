// The Recordings view's options: how long unsaved recordings stay, whether each gets a transcript,
// and the folder Save puts them in.
import { useState } from "react";
import { useCommand } from "../bridge/hooks";
import { commands, type VideoSettings } from "../bridge/commands";

type KeptSettings = Pick<VideoSettings, "instant_keep_days" | "studio_keep_days" | "transcribe">;
const KEEP_CHOICES: { days: number | null; text: string }[] = [
  { days: 1, text: "1 day" },
  { days: 7, text: "7 days" },
  { days: 30, text: "30 days" },
  { days: 90, text: "90 days" },
  { days: null, text: "Never" },
];

export function RecordingOptions({ onChanged }: { onChanged: () => void }) {
  const [problem, setProblem] = useState<string | null>(null);
  // A failed read of the settings leaves what was last read shown; without the folder the options
  // still show, naming the default one.
  const options = useCommand(async (): Promise<{ settings: KeptSettings; folder: string | null }> => {
    const failed = (e: unknown): never => {
      console.error("Could not read the recording settings:", e);
      throw e;
    };
    const settings = await commands.getVideoSettings().catch(failed);
    const folder = await commands.videoSaveDir().catch((e: unknown) => {
      console.error("Could not read the recordings' save folder:", e);
      return null;
    });
    return { settings, folder };
  }, []);
  const read = options.reload;
  if (!options.data) return null;
  const { settings, folder } = options.data;
  const keep = (mode: "instant" | "studio", value: string) => {
    const days = value === "never" ? null : Number(value);
    void commands
      .setVideoKeepDays(mode, days)
      .then(read)
      .catch((e: unknown) => console.error("Could not change how long recordings are kept:", e));
  };
  const keepSelect = (mode: "instant" | "studio", days: number | null, label: string) => (
    <label className="lib-option">
      {label}
      <select value={days === null ? "never" : String(days)} onChange={(e) => keep(mode, e.target.value)}>
        {KEEP_CHOICES.some((c) => c.days === days) ? null : <option value={String(days)}>{days} days</option>}
        {KEEP_CHOICES.map((c) => (
          <option key={c.text} value={c.days === null ? "never" : String(c.days)}>
            {c.text}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <details className="lib-options">
      <summary>Recording options</summary>
      {keepSelect("instant", settings.instant_keep_days, "Delete unsaved Instant recordings after")}
      {keepSelect("studio", settings.studio_keep_days, "Delete unsaved Studio recordings after")}
      <label className="lib-option">
        <input
          type="checkbox"
          checked={settings.transcribe}
          onChange={(e) =>
            void commands
              .setVideoTranscribe(e.target.checked)
              .then(() => {
                read();
                onChanged();
              })
              .catch((err: unknown) => console.error("Could not change the transcripts setting:", err))
          }
        />
        Write a transcript of each recording
      </label>
      <div className="lib-option">
        <span>
          Save puts recordings in <strong>{folder ?? "your Videos folder"}</strong>
        </span>
        <button
          onClick={() =>
            void commands.chooseVideoSaveDir().then((r) => {
              if (r.status === "error") setProblem(r.error);
              else {
                setProblem(null);
                read();
              }
            })
          }
        >
          Choose…
        </button>
      </div>
      {problem && <p className="lib-notice" role="alert">{problem}</p>}
    </details>
  );
}

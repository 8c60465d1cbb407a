// The editor's left column: the clear stage the native preview shows through, play and the time
// slider, the transcript (a click strikes a word, a double click corrects it), the finished
// export's card and the line that says what happened last.
import { commands } from "../bridge/commands";
import { clipsFromStruck, correctWord, formatTime, isStruck, shownWord, toggleStruck, wordStretch, type StudioExportSpec, type StudioWord } from "./logic";
import type { Studio } from "./useStudio";

function Transport({ studio }: { studio: Studio }) {
  const { s, dispatch } = studio;
  return (
    <div className="transport">
      <button
        onClick={() => {
          if (s.playing) void commands.videoStudioPause();
          else void commands.videoStudioPlay();
          dispatch({ type: "play", playing: !s.playing });
        }}
      >
        {s.playing ? "Pause" : "Play"}
      </button>
      <input
        type="range"
        min={0}
        max={s.duration || 1}
        step={0.01}
        value={s.time}
        onChange={(e) => {
          const t = Number(e.target.value);
          dispatch({ type: "seek", time: t });
          void commands.videoStudioSeek(t);
        }}
      />
      <span className="clock">
        {formatTime(s.time)} / {formatTime(s.duration)}
      </span>
    </div>
  );
}

function Transcript({ studio, words, transcribing, edit }: { studio: Studio; words: StudioWord[]; transcribing: boolean; edit: StudioExportSpec }) {
  const { s, dispatch, change } = studio;
  const { duration, editing } = s;
  const toggleWord = (i: number) => {
    const [a, b] = wordStretch(words, i, duration);
    change((e) => {
      const struck = toggleStruck(e.struck, a, b);
      return { ...e, struck, clips: clipsFromStruck(struck, duration) };
    });
  };
  return (
    <div className="transcript">
      <h3>Transcript {transcribing && <em>(being written…)</em>}</h3>
      {words.length === 0 && !transcribing && <p className="muted">No words with times for this recording.</p>}
      <p>
        {words.map((w, i) =>
          editing === i ? (
            <input
              key={i}
              className="word-edit"
              autoFocus
              defaultValue={shownWord(edit.corrections, i, w.text)}
              onBlur={(e) => {
                const to = e.target.value;
                change((x) => ({ ...x, corrections: correctWord(edit.corrections, i, w.text, to) }));
                dispatch({ type: "editing", index: null });
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") (e.target as HTMLInputElement).blur();
              }}
            />
          ) : (
            <span
              key={i}
              title="Click to strike, double-click to correct"
              className={
                "word" +
                (isStruck(edit.struck, wordStretch(words, i, duration)) ? " struck" : "") +
                (shownWord(edit.corrections, i, w.text) !== w.text ? " corrected" : "")
              }
              onClick={() => toggleWord(i)}
              onDoubleClick={() => dispatch({ type: "editing", index: i })}
            >
              {shownWord(edit.corrections, i, w.text)}{" "}
            </span>
          ),
        )}
      </p>
    </div>
  );
}

function ExportCard({ studio, path }: { studio: Studio; path: string }) {
  const { status } = studio;
  return (
    <div className="export-card">
      <span>{path.split("/").pop()}</span>
      <button
        onClick={async () => {
          const r = await commands.videoStudioCopyExport();
          status(r.status === "error" ? r.error : "Copied");
        }}
      >
        Copy
      </button>
      <button
        onClick={async () => {
          const r = await commands.videoStudioRevealExport();
          if (r.status === "error") status(r.error);
        }}
      >
        Show in folder
      </button>
      <button
        onClick={async () => {
          const r = await commands.videoStudioSaveExportAs();
          if (r.status === "error") status(r.error);
          else if (r.data) status("Saved a copy");
        }}
      >
        Save as…
      </button>
    </div>
  );
}

export function StageColumn({ studio, setStage }: { studio: Studio; setStage: (el: HTMLDivElement | null) => void }) {
  const { data, edit, card, status } = studio.s;
  if (!data || !edit) return null;
  return (
    <div className="stage-column">
      <div className="stage" ref={setStage} />
      <Transport studio={studio} />
      <Transcript studio={studio} words={data.words} transcribing={data.transcribing} edit={edit} />
      {card && <ExportCard studio={studio} path={card.path} />}
      <div className="status">{status}</div>
    </div>
  );
}

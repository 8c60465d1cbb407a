// The recording editor's page (window `video_studio`). The native preview is drawn behind the page:
// the stage is left clear and its rectangle sent with `video_studio_preview_rect`. Every change of
// the edit is sent for the preview at once and saved 250 ms after the last change; versions, the
// transcript with struck words and corrections, export with progress and cancel, and the backdrop
// chooser work through the editor's commands and events. The state is ./state's reducer, the work
// with the native side ./useStudio, the bar, the stage's column and the side panel files of their own.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { Bar } from "./Bar";
import { Panel } from "./Panel";
import { StageColumn } from "./StageColumn";
import { useStageRect, useStudio } from "./useStudio";
import "./studio.css";

function Studio() {
  const studio = useStudio();
  const { data, edit, error } = studio.s;
  // The stage as state, not a ref: it is drawn only once both the recording's data and its edit
  // are in, which can be a render after the data alone, and its rectangle must be sent then.
  const [stage, setStage] = useState<HTMLDivElement | null>(null);
  useStageRect(stage, data);

  if (error) return <div className="studio-error">{error}</div>;
  if (!data || !edit) return <div className="studio-loading">Opening the recording…</div>;
  return (
    <div className="studio">
      <Bar studio={studio} />
      <main className="studio-main">
        <StageColumn studio={studio} setStage={setStage} />
        <Panel studio={studio} />
      </main>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Studio />
  </StrictMode>,
);

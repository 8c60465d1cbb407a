// The recording editor's work with the native side: the recording and its edit, read when the
// page opens and again when another recording or new words come; the preview's and the export's
// events; the stage's rectangle for the native preview behind the page; every change sent for the
// preview at once and saved 250 ms after the last; the fonts, the backdrop pictures and the swatch
// of a picture of the user's own. The state they move is studioReduce's.
import { useCallback, useEffect, useReducer, useRef, type Dispatch } from "react";
import { commands } from "../bridge/commands";
import { useCommand, useEvent } from "../bridge/hooks";
import { invoke } from "../bridge/invoke";
import { errorText } from "../app/text";
import { PICTURE_ENDINGS, firstEdit, ownBackdrop, pickedPath, type StudioExportSpec, type StudioWallpaper } from "./logic";
import { STUDIO_START, studioReduce, type StudioAction, type StudioState } from "./state";

// Opening an edit takes the version handed to the editor (once: it is the native side's to give),
// so every answer is applied in turn rather than only the newest.
function useRecording(dispatch: Dispatch<StudioAction>) {
  const load = useCallback(async () => {
    const d = await commands.videoStudioData();
    if (d.status === "error") {
      dispatch({ type: "data-failed", error: d.error });
      return;
    }
    dispatch({ type: "data", data: d.data });
    const edit = d.data.saved ?? firstEdit(d.data);
    const v = await commands.videoStudioTakeVersion();
    dispatch({
      type: "opened",
      edit,
      version: v.status === "ok" ? v.data : null,
      versionError: v.status === "error" ? v.error : null,
    });
  }, [dispatch]);
  useEffect(() => {
    void load();
  }, [load]);
  useEvent("video-studio-open", () => void load());
  useEvent("video-studio-words", () => void load());
}

function usePreviewAndExportEvents(dispatch: Dispatch<StudioAction>) {
  useEvent("video-studio-preview", (payload) => {
    dispatch({ type: "preview", payload });
    // Marks that the preview shows the recording, for people's tools and tests alike.
    if (payload?.type === "ready") document.body.dataset.preview = "ready";
  });
  useEvent("video-studio-progress", (value) => dispatch({ type: "progress", value }));
  useEvent("video-studio-done", (card) => dispatch({ type: "done", card }));
  useEvent("video-studio-error", (payload) => dispatch({ type: "export-failed", payload }));
}

// The stage's rectangle goes to the native preview behind the page, again whenever it moves.
export function useStageRect(stage: HTMLDivElement | null, data: unknown) {
  useEffect(() => {
    const el = stage;
    if (!el) return;
    const send = () => {
      const r = el.getBoundingClientRect();
      void commands.videoStudioPreviewRect(r.x, r.y, r.width, r.height, 10);
    };
    send();
    const ro = new ResizeObserver(send);
    ro.observe(el);
    window.addEventListener("resize", send);
    return () => {
      ro.disconnect();
      window.removeEventListener("resize", send);
    };
  }, [stage, data]);
}

// Every change: the preview at once, the saved edit 250 ms after the last change.
function usePreviewAndSave(edit: StudioExportSpec | null, dispatch: Dispatch<StudioAction>) {
  const saveTimer = useRef<number | undefined>(undefined);
  useEffect(() => {
    if (!edit) return;
    void commands.videoStudioPreview(edit).then((r) => {
      if (r.status === "error") dispatch({ type: "status", text: r.error });
    });
    window.clearTimeout(saveTimer.current);
    saveTimer.current = window.setTimeout(() => {
      void commands.videoStudioSave(edit).then((r) => dispatch({ type: "status", text: r.status === "error" ? r.error : "Saved" }));
    }, 250);
  }, [edit, dispatch]);
}

// The swatch of the picture of the user's own that the edit shows: the one just chosen, else the
// small copy made of the saved edit's picture when it opens again.
function useOwnSwatch(s: StudioState, wallpapers: StudioWallpaper[]) {
  const own = s.edit ? ownBackdrop(s.edit, wallpapers) : null;
  const chosen = s.ownThumb?.file === own ? s.ownThumb : null;
  const needed = own !== null && chosen === null;
  const read = useCommand(async () => {
    if (!needed || own === null) return null;
    const r = await commands.backdropPicture(own, 240);
    return r.status === "ok" ? { file: own, thumb: r.data } : null;
  }, [own, needed]);
  const thumb = chosen ?? (read.data && read.data.file === own ? read.data : null);
  return { own, thumb };
}

export function useStudio() {
  const [s, dispatch] = useReducer(studioReduce, STUDIO_START);
  useRecording(dispatch);
  usePreviewAndExportEvents(dispatch);
  usePreviewAndSave(s.edit, dispatch);
  const fonts = useCommand(() => commands.videoStudioFonts(), []).data ?? [];
  const wallpapers = useCommand(() => commands.videoStudioWallpapers(), []).data ?? NO_WALLPAPERS;
  const swatch = useOwnSwatch(s, wallpapers);

  const change = useCallback((f: (e: StudioExportSpec) => StudioExportSpec) => dispatch({ type: "change", change: f }), []);
  const status = (text: string) => dispatch({ type: "status", text });

  // A picture of the user's own: checked and copied small for its swatch first, so a file that is
  // no picture says so and leaves the backdrop as it was.
  const choosePicture = async () => {
    let picked: unknown;
    try {
      picked = await invoke<string | string[] | null>("plugin:dialog|open", {
        options: {
          title: "Choose a picture for the backdrop",
          multiple: false,
          directory: false,
          filters: [{ name: "Pictures", extensions: PICTURE_ENDINGS }],
        },
      });
    } catch (e) {
      status(`The file chooser did not open: ${errorText(e)}`);
      return;
    }
    const file = pickedPath(picked);
    if (!file) return;
    const copy = await commands.backdropPicture(file, 240);
    if (copy.status === "error") {
      status(copy.error);
      return;
    }
    dispatch({ type: "own-thumb", file, thumb: copy.data });
    change((e) => ({ ...e, background_kind: "image", background_file: file, background_blobs: null }));
  };

  const backToEarlier = async () => {
    const r = await commands.videoStudioBackToEarlier();
    if (r.status === "error") status(r.error);
    else if (r.data) dispatch({ type: "earlier", version: r.data });
  };

  const startExport = async (edit: StudioExportSpec) => {
    dispatch({ type: "export-asked" });
    const r = await commands.videoStudioExport(edit, { format: s.format, size: s.size });
    if (r.status === "error") status(r.error);
    else dispatch({ type: "export-started" });
  };

  return { s, dispatch, change, status, fonts, wallpapers, swatch, choosePicture, backToEarlier, startExport };
}

const NO_WALLPAPERS: StudioWallpaper[] = [];

export type Studio = ReturnType<typeof useStudio>;

// What the Recordings view's buttons do: copy, save, delete, edit, reveal, open, save a copy of an
// export, start a recording and ask for a transcript, each through the library's commands. On a
// failure the list is read again, and a file no longer listed goes quietly instead of being told.
import { useRef, type Dispatch } from "react";
import { commands, type ExportItem, type RecordingItem, type RecordingsList } from "../bridge/commands";
import { copyText, errorText } from "../app/text";
import { folderName, neighbourAfterRemoval, type JobEvent, type RecordingMatch, type RecordingsAction, type RecordingsState } from "./logic";

type Outcome = { status: "ok" | "error"; error?: string };

const failedWith = (e: unknown) => ({ status: "error" as const, error: errorText(e) });

export interface RecordingActions {
  act: (run: () => Promise<Outcome>, failure: string, path: string) => Promise<boolean>;
  copy: () => Promise<void>;
  save: () => Promise<void>;
  remove: (kind: "recording" | "export", path: string) => Promise<void>;
  record: () => Promise<void>;
  transcribe: () => Promise<void>;
  copyPath: () => void;
  copyTranscript: (text: string) => void;
  copyExport: (x: ExportItem) => void;
  saveExportAs: (x: ExportItem) => Promise<void>;
}

export function useRecordingActions(opts: {
  state: RecordingsState;
  dispatch: Dispatch<RecordingsAction>;
  current: RecordingItem | null;
  previewed: ExportItem | null;
  shown: RecordingMatch[];
  // The list read again (undefined where that read failed or a newer one took its place), and the
  // text of the one read last.
  load: () => Promise<RecordingsList | undefined>;
  listText: () => string;
  mark: (e: JobEvent) => void;
}): RecordingActions {
  const { state, dispatch, current, previewed, shown, load } = opts;
  const copying = useRef(false);
  const setNotice = (text: string | null) => dispatch({ type: "notice", text });

  const showFlash = (text: string, ms: number) => {
    dispatch({ type: "flash", text });
    window.setTimeout(() => dispatch({ type: "flash-over", text }), ms);
  };

  const act = async (run: () => Promise<Outcome>, failure: string, path: string): Promise<boolean> => {
    const r = await run().catch(failedWith);
    if (r.status === "ok") return true;
    console.error(failure, r.error);
    const again = (await load()) ?? (JSON.parse(opts.listText() || "{}") as RecordingsList);
    const still = (again.items ?? []).some((i) => i.path === path || i.exports.some((e) => e.path === path));
    if (still) setNotice(failure);
    return false;
  };

  const copy = async () => {
    if (!current || copying.current) return;
    copying.current = true;
    const path = previewed ? previewed.path : current.path;
    const slow = window.setTimeout(() => dispatch({ type: "flash", text: "Copying…" }), 400);
    const ok = await act(() => commands.recordingCopy(path), "Couldn’t copy the recording. Try again.", path);
    window.clearTimeout(slow);
    dispatch({ type: "flash", text: null });
    if (ok) showFlash("Copied", 1600);
    copying.current = false;
  };

  const save = async () => {
    if (!current || current.savedIn || state.saving) return;
    dispatch({ type: "saving", on: true });
    const r = await commands.recordingSave(current.path).catch(failedWith);
    dispatch({ type: "saving", on: false });
    if (r.status === "ok") {
      dispatch({ type: "saved", item: { ...r.data, exports: current.exports }, was: current.path });
      void load();
    } else {
      await act(async () => r, "Couldn’t save the recording. It is still where it was.", current.path);
    }
  };

  const remove = async (kind: "recording" | "export", path: string) => {
    dispatch({ type: "confirm", confirm: null });
    const index = shown.findIndex((m) => m.item.path === path);
    if (kind === "recording") {
      const next = neighbourAfterRemoval(shown.map((m) => m.item.path), index);
      dispatch({ type: "select", path: next });
    }
    const r = await commands.recordingDelete(path).catch(failedWith);
    if (r.status === "error") {
      if (kind === "recording") dispatch({ type: "select", path });
      setNotice(kind === "recording" ? "Couldn’t delete the recording. Try again." : "Couldn’t delete the export. Try again.");
    } else if (kind === "export" && state.previewing === path) {
      dispatch({ type: "preview", path: null });
    }
    void load();
  };

  const record = async () => {
    const r = await commands.captureStart("video").catch(failedWith);
    if (r.status === "error") {
      console.error("Could not start the capture:", r.error);
      setNotice("Couldn’t start a recording. Try again.");
    }
  };

  const transcribe = async () => {
    if (!current) return;
    opts.mark({ kind: "asked", path: current.path });
    const ok = await act(() => commands.recordingTranscribe(current.path), "Couldn’t start the transcript. Try again.", current.path);
    if (!ok) opts.mark({ kind: "ask-failed", path: current.path });
  };

  const copyPath = () => {
    if (!current) return;
    copyText(current.path)
      .then(() => showFlash("Path copied", 1500))
      .catch(() => setNotice("Couldn’t copy the path. Try again."));
  };

  const copyTranscript = (text: string) => {
    copyText(text)
      .then(() => showFlash("Transcript copied", 1600))
      .catch(() => setNotice("Couldn’t copy the transcript. Try again."));
  };

  const copyExport = (x: ExportItem) => {
    void act(() => commands.recordingCopy(x.path), "Couldn’t copy the recording. Try again.", x.path).then((ok) => ok && showFlash("Copied", 1600));
  };

  const saveExportAs = async (x: ExportItem) => {
    const r = await commands.recordingExportSaveAs(x.path, x.isGif ? "GIF" : "MPEG-4 video").catch(failedWith);
    if (r.status === "ok") {
      if (r.data) setNotice(`Copy saved in ${folderName(r.data.slice(0, r.data.lastIndexOf("/")) || "/")}`);
    } else setNotice("Couldn’t save a copy of the export.");
  };

  return { act, copy, save, remove, record, transcribe, copyPath, copyTranscript, copyExport, saveExportAs };
}

// The Screenshots view's work with the native side: the list, read when the view opens, when the
// history changes and a few times after the window comes back (a screenshot taken meanwhile may
// still be on its way), whether the clipboard history is on, and what each action of the selected
// screenshot asks for. The state it moves is screenshotsReducer's.
import { useEffect, type Dispatch } from "react";
import { commands, events, type Screenshot } from "../bridge/commands";
import { copyText, errorText } from "../app/text";
import { useCommand, useEvent } from "../bridge/hooks";
import { folderName, withoutMarkers } from "./logic";
import type { ScreenshotsAction } from "./screenshots";

async function readList(): Promise<Screenshot[]> {
  try {
    const r = await commands.screenshotsList();
    if (r.status === "error") throw new Error(r.error);
    return r.data;
  } catch (e) {
    console.error("Could not list the screenshots:", e);
    throw e;
  }
}

// Reads the list into the state; `failed` only while no list was ever read.
export function useScreenshotList(dispatch: Dispatch<ScreenshotsAction>) {
  const list = useCommand(readList, []);
  const { data, reload } = list;
  useEffect(() => {
    if (data) dispatch({ type: "listed", list: data });
  }, [data, dispatch]);
  useEffect(() => {
    const timers: number[] = [];
    const onFocus = () => {
      reload();
      timers.push(
        window.setTimeout(reload, 800),
        window.setTimeout(reload, 2500),
      );
    };
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      for (const t of timers) window.clearTimeout(t);
    };
  }, [reload]);
  useEvent(events.historyUpdatePayload, reload);
  const settings = useCommand(() => commands.getClipboardSettings(), []);
  return {
    failed: data === undefined && list.error !== undefined,
    reload,
    clipboardOff: settings.data ? !settings.data.enabled : false,
  };
}

type Fallible<T> = Promise<{ status: "ok"; data: T } | { status: "error"; error: string }>;

function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

export function useScreenshotActions(dispatch: Dispatch<ScreenshotsAction>) {
  const notice = (text: string) => dispatch({ type: "notice", text });
  const showFlash = (text: string, ms: number) => {
    dispatch({ type: "flash", text });
    window.setTimeout(() => dispatch({ type: "flash-over", text }), ms);
  };
  // A call on the screenshot's file: a file found gone marks it so, another failure says `failure`.
  const run = async <T>(s: Screenshot, call: () => Fallible<T>, failure: string): Promise<T | undefined> => {
    const r = await call().catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
    if (r.status === "ok") return r.data;
    if (r.error === "file-gone") {
      dispatch({ type: "gone", path: s.path });
      return undefined;
    }
    console.error(failure, r.error);
    notice(failure);
    return undefined;
  };
  const saved = (to: string | null | undefined) => {
    if (to) dispatch({ type: "notice", text: `Saved to ${folderName(parentOf(to))}.`, savedPath: to });
  };

  return {
    copy: async (s: Screenshot) => {
      const done = await run(s, () => commands.screenshotsCopy(s.path), "Couldn’t copy the screenshot. Try again.");
      if (done !== undefined) showFlash("Copied", 1600);
    },
    edit: async (s: Screenshot) => {
      dispatch({ type: "busy", what: "edit" });
      await run(s, () => commands.screenshotsEdit(s.path), "Couldn’t open the editor. Try again.");
      dispatch({ type: "busy", what: null });
    },
    save: async (s: Screenshot) => saved(await run(s, () => commands.screenshotsSave(s.path), "Couldn’t save the screenshot. Try again.")),
    saveAs: async (s: Screenshot) => saved(await run(s, () => commands.screenshotsSaveAs(s.path), "Couldn’t save the screenshot. Try again.")),
    togglePin: async (s: Screenshot) => {
      if (s.clipId === null) return;
      const want = !s.pinned;
      dispatch({ type: "pinned", path: s.path, pinned: want });
      const r = await commands.clipboardSetPinned(s.clipId, want).catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
      if (r.status === "error") {
        dispatch({ type: "pinned", path: s.path, pinned: !want });
        notice("Couldn’t change the pin. Try again.");
      }
    },
    remove: async (s: Screenshot, shown: Screenshot[]) => {
      dispatch({ type: "confirm", open: false });
      if (s.clipId === null) return;
      const r = await commands.clipboardDelete(s.clipId).catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
      if (r.status === "error") notice("Couldn’t delete the screenshot. Try again.");
      else dispatch({ type: "removed", path: s.path, shown });
    },
    copyPath: (s: Screenshot) =>
      copyText(s.path)
        .then(() => showFlash("Path copied", 1500))
        .catch(() => notice("Couldn’t copy the path. Try again.")),
    copySaid: (s: Screenshot) =>
      copyText(withoutMarkers(s.dictation?.text ?? ""))
        .then(() => showFlash("Said copied", 1600))
        .catch(() => notice("Couldn’t copy. Try again.")),
  };
}

export type ScreenshotActions = ReturnType<typeof useScreenshotActions>;

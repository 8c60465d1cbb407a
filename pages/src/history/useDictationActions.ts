// What the Dictation view's buttons and menus do to a dictation: copy it (with or without its
// screenshots), pin it, delete it, transcribe it again and copy its screenshots, each through the
// history commands with the state shown at once and put back or told when the command fails; and
// the menu of those actions for one dictation.
import type { Dispatch } from "react";
import { commands, type HistoryEntry } from "../bridge/commands";
import { copyText, errorText } from "../app/text";
import { displayedText, hasScreenshotMarker, textWithScreenshots, type DictationAction, type DictationState } from "./logic";
import type { MenuItem } from "./parts";

export interface DictationActions {
  // `onButton`: the detail's own Copy button, which says "Copied" itself; every other way of
  // copying says so in a notice.
  copyEntry: (e: HistoryEntry, withShots: boolean, onButton?: boolean) => Promise<void>;
  togglePin: (e: HistoryEntry) => Promise<void>;
  remove: (id: number) => Promise<void>;
  retry: (e: HistoryEntry) => Promise<void>;
  actionsFor: (e: HistoryEntry) => MenuItem[];
}

export function useDictationActions(
  state: DictationState,
  dispatch: Dispatch<DictationAction>,
  selected: HistoryEntry | null,
  audioGone: boolean,
): DictationActions {
  const { entries, stories, retrying } = state;
  const shotsOf = (e: HistoryEntry) => stories[e.file_name] ?? [];
  const isStory = (e: HistoryEntry) => hasScreenshotMarker(e.transcription_text);

  const copyEntry = async (e: HistoryEntry, withShots: boolean, onButton = false) => {
    try {
      await copyText(withShots ? textWithScreenshots(e.transcription_text, shotsOf(e)) : displayedText(e.transcription_text));
      if (!onButton) {
        dispatch({ type: "notice", text: withShots ? "Copied with its screenshots" : "Text copied" });
        return;
      }
      dispatch({ type: "copied", on: true });
      window.setTimeout(() => dispatch({ type: "copied", on: false }), 1600);
    } catch {
      dispatch({ type: "notice", text: "Couldn’t copy. Try again." });
    }
  };

  const togglePin = async (e: HistoryEntry) => {
    dispatch({ type: "pin", id: e.id });
    try {
      const r = await commands.toggleHistoryEntrySaved(e.id);
      if (r.status !== "ok") throw new Error(r.error);
    } catch {
      dispatch({ type: "pin", id: e.id });
    }
  };

  const remove = async (id: number) => {
    const before = entries;
    dispatch({ type: "removed", id });
    try {
      const r = await commands.deleteHistoryEntry(id);
      if (r.status !== "ok") throw new Error(r.error);
    } catch {
      dispatch({ type: "remove-failed", before, id });
    }
  };

  const retry = async (e: HistoryEntry) => {
    dispatch({ type: "retry", id: e.id, text: e.transcription_text });
    try {
      const r = await commands.cloudRetry(e.id);
      if (r.status !== "ok") throw new Error(r.error);
      // The new text came with the "updated" event; a retry that heard the same words ends here too.
      dispatch({ type: "retry-ended" });
    } catch (err) {
      dispatch({ type: "retry-ended", notice: "Couldn’t transcribe it. Try again." });
      console.error("Transcribing again failed:", errorText(err));
    }
  };

  const copyShots = async (e: HistoryEntry) => {
    const r = await commands.copyStoryImages(e.file_name).catch(() => null);
    dispatch({ type: "notice", text: r && r.status === "ok" ? "Screenshots copied" : "Couldn’t copy the screenshots. Try again." });
  };

  const actionsFor = (e: HistoryEntry): MenuItem[] => {
    const text = displayedText(e.transcription_text);
    const items: MenuItem[] = [
      { label: isStory(e) ? "Copy with screenshots" : "Copy", disabled: text === "", run: () => void copyEntry(e, isStory(e)) },
    ];
    if (isStory(e)) items.push({ label: "Copy text", disabled: text === "", run: () => void copyEntry(e, false) });
    items.push({ label: e.saved ? "Unpin" : "Pin", run: () => void togglePin(e) });
    if (isStory(e) && text !== "") items.push({ label: "Copy screenshots", run: () => void copyShots(e) });
    if (!isStory(e))
      items.push({
        label: "Transcribe again",
        disabled: retrying !== null || (selected?.id === e.id && audioGone),
        run: () => void retry(e),
      });
    items.push({ label: "Show the audio files", run: () => void commands.openRecordingsFolder().catch(() => {}) });
    items.push({ label: "Delete…", danger: true, run: () => dispatch({ type: "confirm", id: e.id }) });
    return items;
  };

  return { copyEntry, togglePin, remove, retry, actionsFor };
}

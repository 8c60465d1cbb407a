// The recording editor's state as one reducer: the recording's data and the edit with its undo
// steps, the preview's time and play state, the export's progress and its card, the export's
// format and size, the picture of the user's own for its swatch, the word being corrected, and the
// line that says what happened last.
import { exportErrorText, type StudioData, type StudioExportDone, type StudioExportSpec, type StudioVersion } from "./logic";

// Undo keeps this many steps.
export const UNDO_STEPS = 50;

export interface StudioState {
  data: StudioData | null;
  edit: StudioExportSpec | null;
  error: string | null;
  status: string;
  playing: boolean;
  time: number;
  duration: number;
  hasEarlier: boolean;
  undo: StudioExportSpec[];
  progress: number | null;
  card: StudioExportDone;
  format: string;
  size: number | null;
  ownThumb: { file: string; thumb: string } | null;
  editing: number | null;
}

export const STUDIO_START: StudioState = {
  data: null,
  edit: null,
  error: null,
  status: "",
  playing: false,
  time: 0,
  duration: 0,
  hasEarlier: false,
  undo: [],
  progress: null,
  card: null,
  format: "mp4",
  size: null,
  ownThumb: null,
  editing: null,
};

export type StudioAction =
  | { type: "data"; data: StudioData }
  | { type: "data-failed"; error: string }
  // The recording's edit as it opens: `edit` (its saved one or the first), or a version handed to
  // the editor, which goes on from it with `edit` one undo away.
  | { type: "opened"; edit: StudioExportSpec; version: StudioVersion | null; versionError: string | null }
  | { type: "change"; change: (e: StudioExportSpec) => StudioExportSpec }
  | { type: "undo" }
  | { type: "earlier"; version: StudioVersion }
  | { type: "preview"; payload: Record<string, unknown> | null }
  | { type: "status"; text: string }
  | { type: "progress"; value: number | null }
  | { type: "export-started" }
  | { type: "export-asked" }
  | { type: "done"; card: StudioExportDone }
  | { type: "export-failed"; payload: string }
  | { type: "format"; format: string }
  | { type: "size"; size: number | null }
  | { type: "play"; playing: boolean }
  | { type: "seek"; time: number }
  | { type: "editing"; index: number | null }
  | { type: "own-thumb"; file: string; thumb: string };

export function studioReduce(s: StudioState, a: StudioAction): StudioState {
  switch (a.type) {
    case "data":
      return {
        ...s,
        data: a.data,
        duration: a.data.duration,
        hasEarlier: a.data.has_earlier_edit,
        progress: a.data.exporting ? 0 : s.progress,
      };
    case "data-failed":
      return { ...s, error: a.error };
    case "opened": {
      const status = a.versionError ?? s.status;
      if (!a.version) return { ...s, edit: a.edit, status };
      return { ...s, edit: a.version.style, undo: [a.edit], hasEarlier: a.version.has_earlier_edit, status };
    }
    case "change":
      if (!s.edit) return s;
      return { ...s, undo: [...s.undo.slice(-(UNDO_STEPS - 1)), s.edit], edit: a.change(s.edit) };
    case "undo":
      if (s.undo.length === 0) return s;
      return { ...s, edit: s.undo[s.undo.length - 1], undo: s.undo.slice(0, -1) };
    case "earlier":
      return { ...s, edit: a.version.style, hasEarlier: a.version.has_earlier_edit };
    case "preview": {
      const p = a.payload ?? {};
      let next = s;
      if (p.type === "time") {
        if (typeof p.t === "number") next = { ...next, time: p.t };
        // The player stops by itself at the end: the button follows it.
        if (typeof p.playing === "boolean") next = { ...next, playing: p.playing };
      }
      if (p.type === "ready" && typeof p.duration === "number") next = { ...next, duration: p.duration };
      if (p.type === "error" && typeof p.message === "string") next = { ...next, status: p.message };
      return next;
    }
    case "status":
      return { ...s, status: a.text };
    case "progress":
      return { ...s, progress: a.value ?? 0 };
    case "export-asked":
      return { ...s, card: null };
    case "export-started":
      return { ...s, progress: 0 };
    case "done":
      return { ...s, progress: null, card: a.card, status: a.card ? `Exported to ${a.card.path}` : "Exported" };
    case "export-failed":
      return { ...s, progress: null, status: exportErrorText(a.payload) };
    case "format":
      return { ...s, format: a.format };
    case "size":
      return { ...s, size: a.size };
    case "play":
      return { ...s, playing: a.playing };
    case "seek":
      return { ...s, time: a.time };
    case "editing":
      return { ...s, editing: a.index };
    case "own-thumb":
      return { ...s, ownThumb: { file: a.file, thumb: a.thumb } };
  }
}

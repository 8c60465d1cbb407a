// The editor page's records and the pure steps over them: the first edit of a recording, the kept
// clips that follow from the struck stretches of the transcript, and the corrections of words.

import type {
  StudioBlob,
  StudioClip,
  StudioCorrection,
  StudioData,
  StudioExportSpec,
  StudioWord,
} from "../bridge/commands";

// The records are the native side's own, generated into the bindings; the page's modules take
// them from here with the steps over them.
export type {
  CardInfo,
  StudioArea,
  StudioBlob,
  StudioCamera,
  StudioCaptions,
  StudioClip,
  StudioCorrection,
  StudioData,
  StudioExportDone,
  StudioExportOptions,
  StudioExportProgress,
  StudioExportSpec,
  StudioText,
  StudioVersion,
  StudioWallpaper,
  StudioWord,
  ZoomSpec,
} from "../bridge/commands";

export const GRADIENTS: string[][] = [
  ["#355c7d", "#6c5b7b", "#c06c84"],
  ["#0f2027", "#203a43", "#2c5364"],
  ["#ee9ca7", "#ffdde1"],
  ["#1d976c", "#93f9b9"],
];
export const MESHES: { colors: string[]; blobs: StudioBlob[] }[] = [
  {
    colors: ["#1b1f3a", "#4b3f72"],
    blobs: [
      { x: 0.2, y: 0.3, rx: 0.5, ry: 0.4, color: "#7f5af0" },
      { x: 0.8, y: 0.7, rx: 0.5, ry: 0.5, color: "#2cb67d" },
    ],
  },
];

// The edit a recording starts from when nothing was saved for it.
export function firstEdit(data: Pick<StudioData, "zooms" | "camera_place" | "has_camera">): StudioExportSpec {
  return {
    background_kind: "gradient",
    background_colors: GRADIENTS[0],
    background_angle: 160,
    padding: 0.08,
    corner_radius: 12,
    shadow: 0.5,
    follow: true,
    ripples: true,
    zooms: data.zooms,
    clips: [],
    pointer: null,
    sound: null,
    captions: null,
    areas: [],
    texts: [],
    shape: null,
    keys: null,
    camera: null,
    corrections: [],
    struck: [],
    background_file: null,
    background_blobs: null,
  };
}

// Struck stretches merged and ordered, so that toggling a word twice leaves nothing behind.
export function toggleStruck(struck: [number, number][], start: number, end: number): [number, number][] {
  const i = struck.findIndex(([a, b]) => a === start && b === end);
  const next = i >= 0 ? struck.filter((_, k) => k !== i) : [...struck, [start, end] as [number, number]];
  return next.sort((a, b) => a[0] - b[0]);
}

// What plays: the whole recording less the struck stretches, at normal speed; none struck means no
// clips (the whole recording).
export function clipsFromStruck(struck: [number, number][], duration: number): StudioClip[] {
  if (struck.length === 0 || !(duration > 0)) return [];
  const clips: StudioClip[] = [];
  let at = 0;
  for (const [a, b] of [...struck].sort((x, y) => x[0] - y[0])) {
    if (a > at + 0.001) clips.push({ start: at, end: Math.min(a, duration), speed: 1 });
    at = Math.max(at, b);
  }
  if (at < duration - 0.001) clips.push({ start: at, end: duration, speed: 1 });
  return clips;
}

// The word's stretch: from its start to its end, or to the next word's start.
export function wordStretch(words: StudioWord[], i: number, duration: number): [number, number] {
  const w = words[i];
  const end = w.end ?? (i + 1 < words.length ? words[i + 1].start : Math.max(duration, w.start + 0.5));
  return [w.start, end];
}

export function isStruck(struck: [number, number][], stretch: [number, number]): boolean {
  return struck.some(([a, b]) => a <= stretch[0] + 1e-6 && b >= stretch[1] - 1e-6);
}

// Sets, replaces or (when the text is the word as heard) drops the correction of one word.
export function correctWord(corrections: StudioCorrection[], index: number, from: string, to: string) {
  const rest = corrections.filter((c) => c.index !== index);
  if (to.trim() === from.trim()) return rest;
  return [...rest, { index, from, to }].sort((a, b) => a.index - b.index);
}

export function shownWord(corrections: StudioCorrection[], index: number, text: string): string {
  const c = corrections.find((k) => k.index === index && k.from.trim() === text.trim());
  return c ? c.to : text;
}

export function formatTime(seconds: number): string {
  const s = Math.max(0, seconds);
  const m = Math.floor(s / 60);
  const rest = s - m * 60;
  return `${m}:${rest.toFixed(1).padStart(4, "0")}`;
}

// The endings of the pictures a backdrop can be made of, for the file dialog.
export const PICTURE_ENDINGS = ["png", "jpg", "jpeg", "tif", "tiff", "heic", "heif"];

// The page's address of a JPEG the native side made in its cache (a desktop picture's thumbnail or
// a backdrop's copy): "/backdrop-files/" and the path as UTF-8 in hexadecimal.
export function backdropUrl(path: string): string {
  let hex = "";
  for (const b of new TextEncoder().encode(path)) hex += b.toString(16).padStart(2, "0");
  return `/backdrop-files/${hex}`;
}

// The user's own picture the edit is on: an "image" backdrop that is none of the desktop pictures.
export function ownBackdrop(
  edit: Pick<StudioExportSpec, "background_kind" | "background_file">,
  wallpapers: { path: string }[],
): string | null {
  const file = edit.background_file;
  if (edit.background_kind !== "image" || !file) return null;
  return wallpapers.some((w) => w.path === file) ? null : file;
}

// The one path a file dialog answered, or nothing when it was closed.
export function pickedPath(picked: unknown): string | null {
  const path = Array.isArray(picked) ? picked[0] : picked;
  return typeof path === "string" && path ? path : null;
}

// The page's words for the export's failures.
export function exportErrorText(payload: string): string {
  if (payload === "cancelled") return "Export cancelled";
  if (payload === "noRoom") return "There is not enough room on the disk for the export";
  return payload;
}

// Where a <video> reads a recording from: the program's media server, which answers the player's
// range requests, so that a long recording starts at once and is never held whole in the page. Where
// the program has no such server the file is fetched through the page scheme and played from a blob.
import { commands } from "../bridge/commands";

export interface PlayerSource {
  url: string;
  // Frees what the source holds (a blob) once the video no longer plays it.
  release: () => void;
}

export async function playerSource(path: string, pageUrl: string): Promise<PlayerSource> {
  try {
    const r = await commands.recordingPlayerUrl(path);
    if (r.status === "ok") return { url: r.data, release: () => undefined };
    console.warn("The recording is read whole before it plays:", r.error);
  } catch {
    // The read through the page scheme below still plays it.
  }
  const response = await fetch(pageUrl);
  if (!response.ok) throw new Error(`status ${response.status}`);
  const url = URL.createObjectURL(new Blob([await response.blob()], { type: "video/mp4" }));
  return { url, release: () => URL.revokeObjectURL(url) };
}

// Whether the dictation key reaches Pravik on this desktop, and what the views say instead where it
// does not: where nothing can listen for keys (GNOME on Wayland, for one), the desktop's own
// shortcut for "pravik --toggle-transcription", in the words Settings › Shortcuts uses.
import { commands } from "../bridge/commands";

export type KeyReach = "listening" | "refused" | "unavailable";

export interface DictationKey {
  reach: KeyReach;
  advice: string; // how this desktop gives a command a key, as the end of a sentence
}

const ANY_DESKTOP = "give 'pravik --toggle-transcription' a shortcut in your desktop's keyboard settings";

// Both the dictation key's and the capture keys' state, from one answer of the desktop. An answer
// that cannot be read counts as every key heard, so the views say what they always said.
export interface DesktopKeys {
  dictation: DictationKey;
  capture: CaptureKeys;
}

export async function readDesktopKeys(): Promise<DesktopKeys> {
  try {
    const input = await commands.getDesktopInput();
    const reach = input.dictation_key;
    return {
      dictation: {
        reach: reach === "refused" || reach === "unavailable" ? reach : "listening",
        advice: input.shortcut_advice || ANY_DESKTOP,
      },
      capture: {
        reach: input.capture_keys === "unavailable" ? "unavailable" : "listening",
        refused: (input.capture_keys_refused ?? "").split(" ").filter((id) => id !== ""),
      },
    };
  } catch (e) {
    console.error("Couldn't read whether the keys work here:", e);
    return { dictation: { reach: "listening", advice: ANY_DESKTOP }, capture: { reach: "listening", refused: [] } };
  }
}

export async function readDictationKey(): Promise<DictationKey> {
  return (await readDesktopKeys()).dictation;
}

export function desktopKeySentence(advice: string): string {
  return `Pravik can’t listen for keys on this desktop. To dictate, ${advice}: it starts and stops a dictation.`;
}

// What a view tells the user to do to dictate: press the keys; choose keys (none set); choose other
// keys (these were refused); or use the desktop's own shortcut (no keys can be heard here at all).
export type HowToDictate =
  | { kind: "keys"; binding: string }
  | { kind: "choose" }
  | { kind: "refused"; binding: string }
  | { kind: "desktop"; sentence: string };

export function howToDictate(binding: string, key: DictationKey | null): HowToDictate {
  if (key?.reach === "unavailable") return { kind: "desktop", sentence: desktopKeySentence(key.advice) };
  if (binding.split("+").every((k) => k.trim() === "")) return { kind: "choose" };
  if (key?.reach === "refused") return { kind: "refused", binding };
  return { kind: "keys", binding };
}

// The capture keys: whether any can be heard here, and which ones the desktop refused (by the ids
// Settings lists them under). Where none can be heard, each capture is started from the tray menu.
export interface CaptureKeys {
  reach: "listening" | "unavailable";
  refused: string[];
}

export async function readCaptureKeys(): Promise<CaptureKeys> {
  return (await readDesktopKeys()).capture;
}

export function captureKeyHeard(id: string, keys: CaptureKeys | null): boolean {
  return !keys || (keys.reach === "listening" && !keys.refused.includes(id));
}

export const CAPTURES_FROM_TRAY =
  "Pravik can’t listen for keys on this desktop: take a screenshot, record the screen or open the clipboard history from Pravik’s tray menu.";

// The cloud view's words: what each problem or failed command means to the user, and how the
// minutes and their history are written. Kept apart from the view so that they are tested alone.
import type { CloudState, HistoryLine } from "../bridge/commands";

const PROBLEMS: Record<string, string> = {
  wrongKey: "Deepgram refused this key. Check that it was copied whole.",
  notAllowed: "This key lacks a permission Deepgram needs for transcription.",
  noNova3: "This Deepgram account can't use the Nova-3 model.",
  outOfCredit: "This Deepgram account is out of credit.",
  busy: "Deepgram is busy. Try again in a moment.",
  tooManyKeyterms: "Deepgram refused the vocabulary words.",
  badOption: "Deepgram refused one of the language settings.",
  noAnswer: "Deepgram didn't answer. Check the internet connection.",
  unexpected: "Deepgram answered in a way Pravik doesn't understand.",
  noWords: "Deepgram heard no words.",
  outOfMinutes: "No Pravik minutes are left.",
  notEnoughMinutes: "Not enough Pravik minutes are left for that.",
  tooLong: "That was too long for Pravik minutes.",
  cancelled: "The dictation was cancelled.",
  empty: "Paste a key first.",
  keychain: "The key passed, but the keyring couldn't keep it. Unlock the keyring and try again.",
  noKey: "Check a Deepgram key first.",
  noMachine: "This computer has no id for Pravik minutes, so they can't be used here.",
};

// What Pravik minutes are, in the same words in set-up and in Settings: the speech itself becomes
// text on this computer either way.
export const MINUTES_ARE =
  "Pravik minutes pay for tidying your dictated text in the cloud. The speech itself still becomes text on this computer.";

// The problem line at the top of the group and the error beside the key: the same words once only,
// beside the key where the user just acted.
export function shownProblems(problem: string | null, error: string | null): { problem: string | null; error: string | null } {
  return { problem: problem !== null && problem === error ? null : problem, error };
}

export function problemText(name: string | null | undefined): string | null {
  if (!name) return null;
  return PROBLEMS[name] ?? `Something went wrong (${name}).`;
}

export function minutesText(state: CloudState | null): string {
  const left = state?.minutes.minutesLeft;
  if (left === null || left === undefined) return "Not known yet";
  if (left === 1) return "1 minute left";
  return `${left} minutes left`;
}

// "-1:05" for a use of 65 seconds, "+10:00" for ten minutes given.
export function secondsText(seconds: number): string {
  const sign = seconds < 0 ? "-" : "+";
  const s = Math.abs(seconds);
  const m = Math.floor(s / 60);
  return `${sign}${m}:${String(s % 60).padStart(2, "0")}`;
}

export function lineText(line: HistoryLine): string {
  const kind = line.kind === "dictation" ? "Tidy" : line.kind === "adjustment" ? "Adjustment" : line.kind;
  const when = line.at.replace("T", " ").replace(/(:\d\d)(\.\d+)?Z$/, "$1 UTC");
  return `${when}  ${kind}  ${secondsText(line.seconds)}`;
}

// What the engine card says about what steps in when Deepgram can't.
export function fallbackText(state: CloudState): string {
  if (state.fallbackModel) return `When Deepgram can't, ${state.fallbackModel} on this computer takes over.`;
  if (state.meanwhileOnMac === "waiting") return "The speech model for this computer is still downloading.";
  return "No speech model is downloaded on this computer, so a failed cloud dictation is kept on Home.";
}

// The set-up's permissions step: what Pravik needs on this computer, each with its state.
import { commands } from "../../bridge/commands";
import { invoke } from "../../bridge/invoke";

type PermWord = "allowed" | "off" | "ask" | "restricted" | "…";
export interface Perms {
  microphone: PermWord;
  accessibility: PermWord;
  screen: PermWord;
  camera: PermWord;
}

export async function readPerms(): Promise<Perms> {
  const word = (v: unknown): PermWord => (v === "allowed" || v === "off" || v === "ask" || v === "restricted" ? v : "off");
  const granted = (cmd: string) =>
    invoke<boolean>(`plugin:macos-permissions|${cmd}`)
      .then((ok) => (ok ? "allowed" : "off") as PermWord)
      .catch(() => "off" as PermWord);
  const [microphone, camera, accessibility, screen] = await Promise.all([
    commands.onboardingAvPermission(false).then(word, () => "off" as PermWord),
    commands.onboardingAvPermission(true).then(word, () => "off" as PermWord),
    granted("check_accessibility_permission"),
    granted("check_screen_recording_permission"),
  ]);
  return { microphone, accessibility, screen, camera };
}

export const PERM_TEXT: Record<keyof Perms, { title: string; why: string; off: string }> = {
  microphone: {
    title: "Microphone",
    why: "To hear what you say.",
    off: "No microphone was found. Connect one, or check that it is not muted in the sound settings.",
  },
  accessibility: {
    title: "Typing into other applications",
    why: "To paste your words where your cursor is.",
    off: "This desktop does not let Pravik type into other applications. The text will be on the clipboard instead.",
  },
  screen: { title: "Screen", why: "For screenshots and screen recordings.", off: "Screen capture is not available." },
  camera: { title: "Camera", why: "Optional: your picture in screen recordings.", off: "No camera was found." },
};
const OPTIONAL_OFF: Partial<Record<keyof Perms, string>> = {
  camera: "Optional, and no camera was found: recordings go without your picture.",
};

export function Permissions({ perms, onOpen }: { perms: Perms | null; onOpen: (kind: keyof Perms) => void }) {
  return (
    <div className="su-body">
      <h1>What Pravik needs</h1>
      <p className="su-lead">On this computer these are checked for you. Anything marked needs your attention.</p>
      <ul className="su-perms">
        {(Object.keys(PERM_TEXT) as (keyof Perms)[]).map((k) => {
          const state = perms ? perms[k] : "…";
          const ok = state === "allowed";
          // The camera is optional: its absence is no problem to fix.
          const optionalOff = state === "off" && OPTIONAL_OFF[k] !== undefined;
          return (
            <li key={k} className={ok ? "ok" : state === "…" || optionalOff ? "" : "off"} data-perm={k} data-state={state}>
              <span className="su-perm-mark" aria-hidden="true">
                {ok ? "✓" : state === "…" ? "…" : optionalOff ? "–" : "!"}
              </span>
              <span className="su-perm-text">
                <strong>{PERM_TEXT[k].title}</strong>
                <span>
                  {state === "off" && OPTIONAL_OFF[k]
                    ? OPTIONAL_OFF[k]
                    : ok || state === "…"
                      ? PERM_TEXT[k].why
                      : PERM_TEXT[k].off}
                </span>
              </span>
              {!ok && !optionalOff && state !== "…" ? (
                <button className="su-link" onClick={() => onOpen(k)}>
                  How to fix
                </button>
              ) : (
                <span className="su-perm-state">{state === "allowed" ? "Ready" : ""}</span>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

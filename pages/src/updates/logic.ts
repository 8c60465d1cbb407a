// The updates part of the main window: one store of what the native side says ("update-state"),
// the check the user asks for, the install's answers worded for people, and the events that bring
// the window to it ("update-open", and "check-for-updates" from the tray).
import type { UpdateState } from "../bridge/commands";
import { errorText } from "../app/text";

export const TEXT = {
  title: "Updates",
  checkTitle: "Check for updates",
  checkHint: "Pravik looks for a new version in the background and downloads it for you.",
  checkButton: "Check now",
  checking: "Checking…",
  newest: "You have the newest Pravik.",
  checkFailed: (why: string) => `Pravik couldn’t look for updates. ${why.endsWith(".") ? why : why + "."}`,
  autoTitle: "Look for updates automatically",
  locked: "Updates are switched off on this computer by its administrator.",
  readyTitle: (v: string) => `Pravik ${v} is ready`,
  readyHint: "It is downloaded and checked. Restart Pravik to start using it.",
  restart: "Restart to update",
  installing: "Updating…",
  notesTitle: "What’s new",
  sidebar: (v: string) => `Update to ${v}`,
};

// The install's error words, as the user reads them.
export function installMessage(word: string): string {
  switch (word) {
    case "recording":
      return "Pravik will update once the screen recording has finished.";
    case "exporting":
      return "Pravik will update once the export has finished.";
    case "dictating":
      return "Pravik will update once the dictation has finished. Try again in a moment.";
    case "installing":
      return "The update is already being installed.";
    case "gone":
      return "That update is no longer available. Pravik will look again soon.";
    case "failed":
      return "The update could not be installed. Pravik is unchanged; you can try again.";
    default:
      return word;
  }
}

export function isUpdateState(v: unknown): v is UpdateState {
  if (!v || typeof v !== "object") return false;
  const s = v as Record<string, unknown>;
  if (typeof s.installing !== "boolean") return false;
  if (s.unavailable === undefined) s.unavailable = null;
  if (s.unavailable !== null && typeof s.unavailable !== "string") return false;
  if (s.ready === null) return true;
  if (!s.ready || typeof s.ready !== "object") return false;
  const r = s.ready as Record<string, unknown>;
  return (
    typeof r.version === "string" &&
    typeof r.notes === "string" &&
    (r.picture === null || typeof r.picture === "string")
  );
}

// The picture's type, from the name the native side gave its file.
export function pictureType(path: string): string | null {
  const m = /\.(png|jpg|webp)$/.exec(path);
  if (!m) return null;
  return m[1] === "jpg" ? "image/jpeg" : `image/${m[1]}`;
}

type Listener = () => void;

export class UpdateStore {
  state: UpdateState = { ready: null, installing: false, unavailable: null };
  checking = false;
  message: string | null = null;
  private listeners = new Set<Listener>();

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => {
      this.listeners.delete(l);
    };
  }
  private changed() {
    for (const l of this.listeners) l();
  }
  take(v: unknown) {
    if (!isUpdateState(v)) return;
    this.state = v;
    this.changed();
  }
  say(message: string | null) {
    this.message = message;
    this.changed();
  }
  async check(run: () => Promise<{ status: "ok"; data: unknown } | { status: "error"; error: string }>) {
    if (this.checking) return;
    this.checking = true;
    this.message = null;
    this.changed();
    try {
      const r = await run();
      if (r.status === "ok") {
        this.take(r.data);
        if (!this.state.ready) this.message = TEXT.newest;
      } else {
        this.message = TEXT.checkFailed(r.error);
      }
    } catch (e) {
      this.message = TEXT.checkFailed(errorText(e));
    } finally {
      this.checking = false;
      this.changed();
    }
  }
  async install(run: () => Promise<{ status: "ok"; data: unknown } | { status: "error"; error: string }>) {
    this.message = null;
    this.changed();
    try {
      const r = await run();
      if (r.status === "error") this.say(installMessage(r.error));
    } catch (e) {
      this.say(installMessage(errorText(e)));
    }
  }
}

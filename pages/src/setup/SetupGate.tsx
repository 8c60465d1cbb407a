// Decides at page start whether the main window shows the set-up flow or the application frame,
// and tells the native side which layout the window takes. The frame mounts only once the set-up
// is done, so its start-up (typing and shortcuts) runs after the set-up's permission step.
import { useEffect, useState, type ReactNode } from "react";
import { commands } from "../bridge/commands";
import { useCommand } from "../bridge/hooks";
import { currentWindowLabel } from "../bridge/invoke";
import { SKIPPED_KEY, STORED_STEP_KEY, decideStart, mapStep, type Step } from "./logic";
import { SetupFlow, type SetupMode } from "./SetupFlow";
import { errorText } from "../app/text";

const REPLAY_EVENT = "pravik-setup-replay";

// Runs the set-up again over the application frame, from its first step (the settings' button).
export function requestSetupReplay() {
  window.dispatchEvent(new Event(REPLAY_EVENT));
}

type View = { kind: "deciding" } | { kind: "frame" } | { kind: "setup"; mode: SetupMode; step: Step };

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function write(key: string, value: string | null) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Nothing to keep without storage.
  }
}

function isMainWindow(): boolean {
  try {
    return currentWindowLabel() === "main";
  } catch {
    return false;
  }
}

async function windowMode(setup: boolean) {
  const r = await commands.onboardingWindow(setup).catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
  if (r.status === "error") console.error("Failed to show main window for permission onboarding:", r.error);
}

// What the main window shows first: the set-up where it was never completed or ended, a replay the
// native side hands over (taken once), else the frame; the window's layout is set to match.
async function decideView(): Promise<View> {
  try {
    const settings = await commands.getAppSettings();
    const ended = await commands.onboardingEnded();
    const decision = decideStart({
      onboardingCompleted: settings.status === "ok" && settings.data.onboarding_completed === true,
      skippedStored: read(SKIPPED_KEY) !== null,
      ended,
      storedStep: read(STORED_STEP_KEY),
    });
    if (decision.kind === "done") {
      const replay = mapStep(await commands.onboardingTakeReplayStep());
      await windowMode(replay !== null);
      return replay ? { kind: "setup", mode: "replay", step: replay } : { kind: "frame" };
    }
    await windowMode(true);
    return { kind: "setup", mode: "first-run", step: decision.step };
  } catch (e) {
    console.error("Failed to check onboarding status:", e);
    // A build without the set-up's commands has no set-up to show.
    if (typeof e === "string" && /not available in this build|not found$/.test(e)) return { kind: "frame" };
    void windowMode(true);
    return { kind: "setup", mode: "first-run", step: "welcome" };
  }
}

export function SetupGate({ frame }: { frame: ReactNode }) {
  // The set-up belongs to the main window alone.
  const [view, setView] = useState<View>(() => (isMainWindow() ? { kind: "deciding" } : { kind: "frame" }));

  const decided = useCommand(() => (isMainWindow() ? decideView() : Promise.resolve(null)), []).data;
  useEffect(() => {
    if (decided) setView(decided);
  }, [decided]);

  useEffect(() => {
    const replay = () => {
      void windowMode(true);
      setView({ kind: "setup", mode: "replay", step: "welcome" });
    };
    window.addEventListener(REPLAY_EVENT, replay);
    return () => window.removeEventListener(REPLAY_EVENT, replay);
  }, []);

  if (view.kind === "deciding") return null;
  if (view.kind === "frame") return <>{frame}</>;
  const mode = view.mode;
  return (
    <SetupFlow
      mode={mode}
      start={view.step}
      onDone={({ skipped }) => {
        void windowMode(false);
        if (mode === "first-run") {
          if (skipped) write(SKIPPED_KEY, "true");
          write(STORED_STEP_KEY, null);
        }
        setView({ kind: "frame" });
      }}
    />
  );
}

// The set-up flow's work with the native side: what it reads when it opens and hears afterwards,
// the permissions read again while they settle, and what each button asks for. The state it moves
// is flowReducer's; the page only shows it.
import { useCallback, useEffect, useReducer, useRef, type Dispatch } from "react";
import { commands } from "../bridge/commands";
import { useCommand, useEvent } from "../bridge/hooks";
import { invoke } from "../bridge/invoke";
import { errorText } from "../app/text";
import { downloadProblem } from "../models/logic";
import {
  STORED_STEP_KEY,
  checksModel,
  flowChoice,
  flowReducer,
  flowStart,
  modelMissing,
  nextStep,
  permsEnough,
  type FlowAction,
  type FlowState,
  type ModelEntry,
  type SetupEngine,
  type SetupMode,
  type SetupModelState,
  type Step,
} from "./logic";
import { PERM_TEXT, readPerms, type Perms } from "./steps/Permissions";

function store(key: string, value: string | null) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Without storage the flow simply does not resume.
  }
}

// What the flow reads when it opens (the settings, the permissions, the models, the memory, the
// set-up's model and the Pravik minutes) and the set-up model's news afterwards.
function useFirstReads(dispatch: Dispatch<FlowAction>, loadSettings: () => Promise<unknown>, readPermsNow: () => void) {
  useEffect(() => {
    void loadSettings().catch(() => undefined);
    readPermsNow();
  }, [loadSettings, readPermsNow]);
  // Each read stands for its answer; a failed one for what the flow takes without it.
  const models = useCommand(
    () =>
      commands
        .getAvailableModels()
        .then((r) => (r.status === "ok" ? (r.data as ModelEntry[]) : []))
        .catch((): ModelEntry[] => []),
    [],
  ).data;
  const memory = useCommand(() => commands.onboardingMemoryGib().catch(() => null), []).data;
  const setupModel = useCommand(
    () =>
      commands
        .onboardingModel()
        .then((m) => (m as SetupModelState) ?? null)
        .catch((): SetupModelState => ({ state: "none" })),
    [],
  ).data;
  const cloud = useCommand(
    () =>
      commands.cloudState().catch((e: unknown) => {
        console.error("Couldn't read Pravik minutes:", e);
        throw e;
      }),
    [],
  ).data;
  useEffect(() => {
    if (models !== undefined) dispatch({ type: "models", models });
  }, [models, dispatch]);
  useEffect(() => {
    if (memory !== undefined) dispatch({ type: "memory", gib: memory });
  }, [memory, dispatch]);
  useEffect(() => {
    if (setupModel !== undefined) dispatch({ type: "setup-model", model: setupModel });
  }, [setupModel, dispatch]);
  useEffect(() => {
    if (!cloud) return;
    // The user's own key is not offered here.
    const engine: SetupEngine = (cloud.engine as string) === "minutes" ? "minutes" : "mac";
    dispatch({ type: "cloud", engine, freeMinutes: cloud.minutes.minutesLeft ?? 60 });
  }, [cloud, dispatch]);

  useEvent("onboarding-model", (model) => dispatch({ type: "setup-model", model }));
}

// The permissions are read again when the window comes back and, after the user acted on one,
// every 750 ms until it is settled.
function usePermissionWatch(s: FlowState, readPermsNow: () => void) {
  useEffect(() => {
    window.addEventListener("focus", readPermsNow);
    return () => window.removeEventListener("focus", readPermsNow);
  }, [readPermsNow]);
  const actedState = s.actedOn && s.perms ? s.perms[s.actedOn] : null;
  useEffect(() => {
    if (!s.actedOn || actedState === "allowed" || actedState === "restricted") return;
    const t = window.setInterval(readPermsNow, 750);
    return () => window.clearInterval(t);
  }, [s.actedOn, actedState, readPermsNow]);
}

// The shortcuts start once, as soon as the keyboard permission is allowed (or at Continue).
function useShortcutsStart(s: FlowState, dispatch: Dispatch<FlowAction>) {
  const shortcutsStarted = useRef(false);
  const startShortcuts = useCallback(async () => {
    if (shortcutsStarted.current) return;
    const r = await commands.initializeShortcuts();
    if (r.status === "error") throw r.error;
    shortcutsStarted.current = true;
  }, []);
  useEffect(() => {
    if (s.perms?.accessibility === "allowed" && !shortcutsStarted.current)
      startShortcuts().catch((e: unknown) => {
        console.error("The shortcuts did not start:", e);
        dispatch({ type: "error", message: "Pravik could not start its shortcuts. Press Continue to try again." });
      });
  }, [s.perms, startShortcuts, dispatch]);

  return startShortcuts;
}

// A first run dictating on this computer goes back to the model step when it has no model to use.
function useModelCheck(s: FlowState, dispatch: Dispatch<FlowAction>) {
  const checking = checksModel(s);
  const { step } = s;
  const { models, settings, setupModel } = s;
  const check = useCommand(async () => {
    if (!checking) return null;
    const current = await commands
      .getCurrentModel()
      .then((r) => (r.status === "ok" ? r.data : null))
      .catch(() => null);
    return { missing: modelMissing(models ?? [], current, settings?.selected_model) };
  }, [checking, step, setupModel, models, settings]).data;
  useEffect(() => {
    if (check?.missing) dispatch({ type: "go", step: "model" });
  }, [check, dispatch]);
}

// The buttons beside the flow's own: a permission's settings, the screen's question, a capture to try.
function useSideButtons(dispatch: Dispatch<FlowAction>) {
  const fail = (message: string) => dispatch({ type: "error", message });
  const openPermission = async (kind: keyof Perms) => {
    dispatch({ type: "acted-on", kind });
    const r = await commands
      .onboardingOpenPermission(kind)
      .catch((e: unknown) => ({ status: "error" as const, error: errorText(e, "Something went wrong") }));
    if (r.status === "error") {
      console.error(`Could not open the settings for ${kind}:`, r.error);
      fail(PERM_TEXT[kind].off);
    }
  };

  const askScreen = async () => {
    dispatch({ type: "acted-on", kind: "screen" });
    await invoke("plugin:macos-permissions|request_screen_recording_permission").catch(() => undefined);
    dispatch({ type: "perms", perms: await readPerms() });
  };

  const tryCapture = async (kind: string) => {
    dispatch({ type: "capture-message", message: null });
    try {
      const r = await commands.captureStart(kind);
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Could not start the capture:", e);
      dispatch({ type: "capture-message", message: "That capture could not start. Try its shortcut instead, or go on." });
    }
  };

  return { openPermission, askScreen, tryCapture };
}

export function useSetupFlow(mode: SetupMode, start: Step, onDone: (how: { skipped: boolean }) => void) {
  const [s, dispatch] = useReducer(flowReducer, { mode, step: start }, (a) => flowStart(a.mode, a.step));
  const { step } = s;
  const readPermsNow = useCallback(() => void readPerms().then((perms) => dispatch({ type: "perms", perms })), []);

  const loadSettings = useCallback(async () => {
    const r = await commands.getAppSettings();
    if (r.status === "ok") dispatch({ type: "settings", settings: r.data });
    return r;
  }, []);

  useFirstReads(dispatch, loadSettings, readPermsNow);
  usePermissionWatch(s, readPermsNow);
  const startShortcuts = useShortcutsStart(s, dispatch);
  useModelCheck(s, dispatch);

  // A first run remembers its step so that it resumes there.
  useEffect(() => {
    if (mode === "first-run") store(STORED_STEP_KEY, step);
  }, [mode, step]);

  const choice = flowChoice(s);
  const { settings } = s;

  // Nothing is fetched before the user presses Continue: a model of hundreds of megabytes is not
  // downloaded on the way past this step.

  // ---- buttons

  const fail = (message: string) => dispatch({ type: "error", message });

  const finish = async (skipped: boolean) => {
    dispatch({ type: "busy", on: true });
    try {
      if (!skipped && step === "finish" && s.openAtLogin !== (settings?.autostart_enabled === true)) {
        const r = await commands.changeAutostartSetting(s.openAtLogin);
        if (r.status === "error") throw r.error;
      }
      onDone({ skipped });
    } catch (e) {
      console.error(`Set-up step ${step} failed:`, e);
      fail("Your choice could not be saved. Press Finish again.");
    } finally {
      dispatch({ type: "busy", on: false });
    }
  };

  const goOn = async () => {
    dispatch({ type: "continue" });
    try {
      if (step === "permissions") {
        const now = await readPerms();
        dispatch({ type: "perms", perms: now });
        if (!permsEnough(now)) {
          fail("Pravik cannot work without a microphone and a way to type. Fix what is marked, then press Continue.");
          return;
        }
        const sim = await commands.initializeInputSimulator();
        if (sim.status === "error") throw sim.error;
        await startShortcuts();
      }
      if (step === "model") {
        if (!choice.selection) {
          fail("Choose a speech model first.");
          return;
        }
        if (s.engine !== s.engineInEffect) {
          const c = await commands.cloudChoose(s.engine);
          if (c.status === "error") {
            fail(
              c.error === "noMachine"
                ? "Pravik minutes could not be set up on this computer. Choose a speech model on this computer instead."
                : "Pravik minutes could not be chosen just now. Check the internet connection and press Continue again.",
            );
            return;
          }
          dispatch({ type: "engine-chosen", engine: s.engine });
        }
        const r = await commands.onboardingModelWant(choice.selection.id, true);
        // Speech becomes text on this computer with either choice, so the flow waits for its model.
        if (r.status === "error") {
          console.error("The set-up's model download did not start:", r.error);
          fail(downloadProblem(choice.selection.name ?? choice.selection.id, "download", r.error));
          return;
        }
        if (r.status === "ok") dispatch({ type: "setup-model", model: r.data as SetupModelState });
      }
      if (step === "finish") {
        await finish(false);
        return;
      }
      const next = nextStep(step);
      if (next) dispatch({ type: "go", step: next });
    } catch (e) {
      console.error(`Set-up step ${step} failed:`, e);
      fail(
        step === "permissions"
          ? "Pravik could not start typing and its shortcuts. Press Continue to try again."
          : "That did not work. Press Continue to try again.",
      );
    } finally {
      dispatch({ type: "busy", on: false });
    }
  };

  const chooseLanguage = async (l: string) => {
    dispatch({ type: "busy", on: true });
    try {
      const r = await commands.changeSelectedLanguageSetting(l);
      if (r.status === "error") throw r.error;
      await loadSettings();
    } catch (e) {
      console.error(`Set-up step ${step} failed:`, e);
      fail("The language could not be saved. Choose it once more.");
    } finally {
      dispatch({ type: "busy", on: false });
    }
  };

  const { openPermission, askScreen, tryCapture } = useSideButtons(dispatch);

  return {
    state: s,
    dispatch,
    choice,
    actions: { finish, goOn, chooseLanguage, openPermission, askScreen, tryCapture },
  };
}

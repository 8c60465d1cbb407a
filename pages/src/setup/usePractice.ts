// The set-up's practice dictation: while the practice step is shown it hears the set-up's events,
// tells the native side to start a practice once it can hear them, and turns what it hears into
// the practice's state (practiceReducer) and the guide the step shows.
import { useEffect, useReducer, useRef, useState } from "react";
import { commands, type AppSettings } from "../bridge/commands";
import { useEventsReady } from "../bridge/hooks";
import { meterBars } from "../overlay/logic";
import { readCaptureKeys } from "../app/dictationKey";
import {
  PRACTICE_START,
  currentStage,
  guideDrawing,
  guideStages,
  heardCaptureKeys,
  practiceHeld,
  ranHandsFree,
  practiceReducer,
  readPieces,
  shortcutLabel,
  stageOfAdded,
  type GuideStage,
} from "./logic";
import type { Perms } from "./steps/Permissions";

export function usePractice({
  practising,
  cloud,
  settings,
  perms,
}: {
  practising: boolean;
  cloud: boolean;
  settings: AppSettings | null;
  perms: Perms | null;
}) {
  const [practice, dispatch] = useReducer(practiceReducer, PRACTICE_START);
  const [bars, setBars] = useState<number[]>(() => meterBars([]));
  const [round, setRound] = useState(0);
  const [drawing, setDrawing] = useState("off");
  const [captureKeys, setCaptureKeys] = useState<Record<string, string>>({});
  const token = useRef(0);
  const lastRelease = useRef<number | null>(null);
  const handsFree = useRef(false);

  // What the guide offers: the marker's way of drawing and the screenshot keys, read when the
  // practice is shown.
  useEffect(() => {
    if (!practising) return;
    let gone = false;
    // Keys this desktop does not let Pravik hear are not offered.
    const heard = readCaptureKeys();
    void Promise.all([commands.onboardingDrawing(), heard])
      .then(([d, keys]) => !gone && setDrawing(guideDrawing(typeof d === "string" ? d : "off", keys)))
      .catch(() => undefined);
    void Promise.all([commands.captureShortcuts(), heard])
      .then(([list, keys]) => !gone && setCaptureKeys(heardCaptureKeys(list, keys)))
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [practising, round]);

  // Each practice has its own token, so that what a previous one sends is not taken for this one's.
  const mine = (p: unknown) => Array.isArray(p) && p[0] === token.current;
  useEventsReady(
    {
      "onboarding-shortcut-pressed": (down) => {
        // Hands-free shows only at the next press: the release that ends a held dictation may come
        // well before its stop arrives, and must not count as the key staying up.
        if (down) {
          if (ranHandsFree(Date.now(), lastRelease.current)) handsFree.current = true;
        } else {
          lastRelease.current = Date.now();
        }
      },
      "onboarding-recording": (p) => {
        if (!mine(p)) return;
        if (p[1] === true) {
          handsFree.current = false;
          dispatch({ type: "recording", on: true });
        } else {
          const said = p.length === 3 ? p[2] : undefined;
          const held = practiceHeld(said, Date.now(), lastRelease.current, handsFree.current);
          dispatch({ type: "recording", on: false, held });
        }
      },
      "onboarding-mic-level": (p) => setBars(meterBars(p)),
      "onboarding-dictation": (p) => {
        if (mine(p)) dispatch({ type: "dictation", text: p[1], pieces: p.length === 3 ? readPieces(p[2]) : [] });
      },
      "onboarding-cancelled": (p) => {
        if (p === token.current) dispatch({ type: "cancelled" });
      },
      "onboarding-added": (p) => {
        if (mine(p)) dispatch({ type: "added", pieces: readPieces(p[2]), stage: stageOfAdded(p[1]) });
      },
    },
    () => void commands.onboardingPractice(token.current, cloud),
    [round, cloud],
    practising,
  );
  // Declared after the subscriptions, so that leaving ends them before the practice is stopped.
  useEffect(() => {
    if (!practising) return;
    token.current += 1;
    dispatch({ type: "armed" });
    return () => void commands.onboardingPractice(0, false);
  }, [practising, round, cloud]);

  const stages = guideStages({
    pushToTalk: settings?.shortcut_activation === "push_to_talk",
    drawing,
    screenshotKeys: !!captureKeys.quick_screenshot,
  });
  return {
    stage: practice.stage,
    text: practice.text,
    held: practice.held,
    nothing: practice.nothing,
    bars,
    guide: {
      stages,
      current: currentStage(stages, practice.stage === "recording", practice.done, practice.skipped),
      done: practice.done,
      markerKeys: shortcutLabel(captureKeys.marker_draw),
      drawing,
      shotKeys: shortcutLabel(captureKeys.quick_screenshot),
      screenAllowed: perms?.screen !== "off",
    },
    added: practice.added,
    pieces: practice.result,
    onSkip: (stage: GuideStage) => dispatch({ type: "skip", stage }),
    onAgain: () => setRound((n) => n + 1),
    // The practice's words pasted where the keyboard is, the way every dictation is pasted.
    pasteInto: () => commands.onboardingPastePractice(token.current),
  };
}

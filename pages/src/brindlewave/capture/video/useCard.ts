// The finished-recording card's work with the native side: the recording and the save folder, read
// when the card opens and again each time it is opened for a new recording; the transcript's and
// the guide's events; and the card's actions, one at a time, each failure shown on the card. The
// state they move is cardReduce's.
import { useCallback, useEffect, useReducer, useRef, type Dispatch, type RefObject } from "react";
import { commands } from "../../../bridge/commands";
import type { CommandResult } from "../../../bridge/invoke";
import { useCommand, useEventsReady } from "../../../bridge/hooks";
import { asCard, guideAfter, transcriptAfter } from "./card";
import { CARD_START, cardReduce, type CardAction, type CardState } from "./cardState";

export function closeCard() {
  void commands.videoCardClose().catch(() => undefined);
}

// "Copied" shows this long before the card closes.
const COPIED_NOTE_MS = 1200;

function failedResult(r: unknown): boolean {
  return !!r && typeof r === "object" && (r as CommandResult<unknown>).status === "error";
}

async function readCard() {
  try {
    return asCard(await commands.videoCard());
  } catch (e) {
    console.error("The card could not read its recording:", e);
    throw e;
  }
}

// A card without its recording has nothing to show: it closes.
function useRecord(s: CardState, dispatch: Dispatch<CardAction>, opened: () => void) {
  const record = useCommand(readCard, []);
  const saveDir = useCommand(() => commands.videoSaveDir().then((d) => (typeof d === "string" ? d : null), () => null), []);
  const { data, error } = record;
  useEffect(() => {
    if (data !== undefined) dispatch({ type: "read", card: data });
  }, [data, dispatch]);
  useEffect(() => {
    if (error !== undefined) closeCard();
  }, [error]);

  const reloadRecord = record.reload;
  const reloadSaveDir = saveDir.reload;
  const open = () => {
    opened();
    dispatch({ type: "opening" });
    reloadRecord();
    reloadSaveDir();
  };
  useEventsReady(
    {
      "video-card-open": open,
      "video-transcript": (e) => {
        const next = transcriptAfter(s.card, e);
        if (next === undefined) return;
        dispatch({ type: "transcript", state: next });
        if (next !== "done") return;
        // The card's record now names the transcript beside the recording.
        const path = s.card?.path;
        void commands.videoCard().then(
          (c) => dispatch({ type: "refreshed", card: asCard(c), path }),
          (e: unknown) => console.error("The card could not read its recording again:", e),
        );
      },
      "video-guide": (e) => {
        const next = guideAfter(s.card, e);
        if (next !== undefined) dispatch({ type: "guide", state: next });
      },
    },
    () => void commands.videoWindowReady().catch(() => undefined),
  );
  return saveDir.data ?? null;
}

// Runs one action at a time: a press while one is on its way does nothing.
function useActions(s: CardState, dispatch: Dispatch<CardAction>, busy: RefObject<boolean>) {
  const run = useCallback(
    async (job: () => Promise<unknown>, after?: (answer: unknown) => void) => {
      if (busy.current) return;
      busy.current = true;
      dispatch({ type: "busy" });
      let failed = false;
      try {
        const answer = await job();
        if (failedResult(answer)) failed = true;
        else after?.(answer);
      } catch (e) {
        console.error("A card action failed:", e);
        failed = true;
      } finally {
        busy.current = false;
        dispatch({ type: "finished", failed });
      }
    },
    [busy, dispatch],
  );
  const showAnswer = (answer: unknown) => {
    const r = answer as CommandResult<unknown>;
    const got = r.status === "ok" ? asCard(r.data) : null;
    if (got) dispatch({ type: "answered", card: got });
  };
  const closeMenu = () => dispatch({ type: "menu-close" });
  return {
    copy: () => {
      if (s.face !== "card") return;
      closeMenu();
      void run(
        () => commands.videoCopy(),
        () => {
          dispatch({ type: "copied" });
          window.setTimeout(closeCard, COPIED_NOTE_MS);
        },
      );
    },
    save: () => void run(() => commands.videoSave(), showAnswer),
    saveAs: () => {
      closeMenu();
      void run(() => commands.videoSaveAs(), showAnswer);
    },
    reveal: () => void run(() => commands.videoReveal()),
    edit: () => void run(() => commands.videoStudioOpen()),
    remove: () => {
      closeMenu();
      void run(
        () => commands.videoDelete(),
        () => dispatch({ type: "deleted", at: performance.now() }),
      );
    },
    undo: () =>
      void commands
        .videoUndoDelete()
        .then((back) => back && dispatch({ type: "undone" }))
        .catch(() => undefined),
  };
}

export type CardActions = ReturnType<typeof useActions>;

export function useCard() {
  const [s, dispatch] = useReducer(cardReduce, CARD_START);
  const busy = useRef(false);
  const saveDir = useRecord(s, dispatch, () => (busy.current = false));
  const actions = useActions(s, dispatch, busy);
  return { s, dispatch, saveDir, actions };
}

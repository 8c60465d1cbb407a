// Settings, Shortcuts: the dictation keys and the capture keys, each changed by pressing the new
// keys, how the dictation key behaves, and which keyboard backend listens.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands, type ShortcutBinding } from "../bridge/commands";
import { currentCaptureKeys, setCaptureKeys, watchCaptureKeys, type KeyPair } from "../app/startup";
import { useCommand, useEvent } from "../bridge/hooks";
import {
  ACTIVATIONS,
  ComboRecorder,
  HOLD_THRESHOLD,
  KEYBOARD_BACKENDS,
  captureShortcutName,
  comboFromDomKey,
  displayKeys,
  failureNotice,
  keyboardReportText,
  normalCombination,
  runChange,
  withoutSides,
} from "./logic";
import { useSettings } from "./store";
import { ButtonRow, Group, Keys, NumberRow, Row, SelectRow } from "./ui";
import { errorText } from "../app/text";

// A capture gives up by itself after this long, so no shortcut stays suspended.
const CAPTURE_LIMIT_MS = 15000;

type Capture = { id: string; native: boolean; partial: string } | null;

// One capture at a time for the whole view. With Pravik's own key listener the keys come from the
// native side ("vakro-keys-event"); otherwise the page reads them itself while the shortcuts are
// suspended.
function useKeyCapture(apply: (id: string, keys: string) => Promise<void>) {
  const { settings } = useSettings();
  const [capture, setCapture] = useState<Capture>(null);
  const recorder = useRef(new ComboRecorder());
  const live = useRef<Capture>(null);
  live.current = capture;
  // Kept in a ref so that `end` stays the same function for the view's life: a change of the
  // capture keys during a capture must not end it.
  const applyNow = useRef(apply);
  applyNow.current = apply;

  const end = useCallback(async (keys: string | null) => {
    const c = live.current;
    if (!c) return;
    live.current = null;
    setCapture(null);
    if (c.native) await runChange(() => commands.stopVakroKeysRecording());
    else await runChange(() => commands.resumeAllBindings());
    if (keys) await applyNow.current(c.id, keys);
  }, []);

  const start = useCallback(
    async (id: string) => {
      if (live.current) await end(null);
      recorder.current = new ComboRecorder();
      let native = false;
      if (settings.keyboard_implementation !== "shell_shortcuts") {
        const r = await runChange(() => commands.startVakroKeysRecording(id));
        native = r.ok;
      }
      if (!native) await runChange(() => commands.suspendAllBindings());
      const c = { id, native, partial: "" };
      live.current = c;
      setCapture(c);
    },
    [end, settings.keyboard_implementation],
  );

  useEvent("vakro-keys-event", (p) => {
    const c = live.current;
    if (!c || !c.native) return;
    const done = recorder.current.feed(p);
    if (done) void end(done);
    else setCapture({ ...c, partial: recorder.current.partial });
  });

  useEffect(() => {
    if (!capture) return;
    const timer = window.setTimeout(() => void end(null), CAPTURE_LIMIT_MS);
    const onBlur = () => void end(null);
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (capture.native) return;
      const combo = comboFromDomKey(e);
      if (combo) void end(normalCombination(combo));
    };
    window.addEventListener("blur", onBlur);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.clearTimeout(timer);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [capture, end]);

  // Leaving the view ends a capture that still runs.
  useEffect(() => () => void end(null), [end]);

  return { capture, start, cancel: () => void end(null) };
}

function KeysControl({
  id,
  current,
  usual,
  capture,
  onStart,
  onCancel,
  onReset,
}: {
  id: string;
  current: string;
  usual: string;
  capture: Capture;
  onStart: (id: string) => void;
  onCancel: () => void;
  onReset: (id: string) => void;
}) {
  const mine = capture?.id === id;
  return (
    <span className="st-buttons">
      {mine ? (
        <span className="st-capture" aria-live="polite">
          {capture.partial ? <Keys keys={displayKeys(normalCombination(capture.partial))} /> : "Press the new keys…"}
        </span>
      ) : (
        <Keys keys={displayKeys(current)} />
      )}
      {mine ? (
        <button className="btn" onClick={onCancel}>
          Cancel
        </button>
      ) : (
        <button className="btn" data-shortcut={id} onClick={() => onStart(id)} disabled={capture !== null}>
          Change
        </button>
      )}
      {!mine && current !== usual && (
        <button className="btn flat" title={`Back to ${displayKeys(usual).join("+") || "off"}`} onClick={() => onReset(id)}>
          Reset
        </button>
      )}
    </span>
  );
}

export function ShortcutsGroup() {
  const { settings: s, save, notify, reload } = useSettings();
  const [captureKeys, setKeys] = useState<Record<string, KeyPair>>(currentCaptureKeys());
  useEffect(() => watchCaptureKeys(setKeys), []);

  const bindings = Object.values(s.bindings ?? {}).sort((a, b) =>
    a.id === "transcribe" ? -1 : b.id === "transcribe" ? 1 : a.id.localeCompare(b.id),
  );

  const answerBinding = useCallback(
    async (r: Promise<unknown>) => {
      const out = await runChange(async () => {
        const v = (await r) as { status: string; data?: { success?: boolean; error?: string | null }; error?: string };
        if (v.status === "ok" && v.data && v.data.success === false)
          return { status: "error", error: v.data.error ?? "The shortcut was not changed" };
        return v;
      });
      if (!out.ok) notify(failureNotice(out.error));
      await reload();
    },
    [notify, reload],
  );

  const apply = useCallback(
    async (id: string, keys: string) => {
      if (id in captureKeys) {
        const r = await commands.captureShortcutSet(id, id === "clipboard_slots" ? withoutSides(keys) : keys).catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
        if (r.status === "ok") setCaptureKeys(r.data);
        else notify(failureNotice(r.error));
        return;
      }
      await answerBinding(commands.changeBinding(id, keys));
    },
    [answerBinding, captureKeys, notify],
  );

  const { capture, start, cancel } = useKeyCapture(apply);

  const reset = (id: string) => {
    if (id in captureKeys) {
      void commands
        .captureShortcutReset(id)
        .then((r) => (r.status === "ok" ? setCaptureKeys(r.data) : notify(failureNotice(r.error))))
        .catch((e: unknown) => notify(failureNotice(errorText(e))));
      return;
    }
    void answerBinding(commands.resetBinding(id));
  };

  const keysRow = (b: Pick<ShortcutBinding, "id" | "current_binding" | "default_binding">, label: string, description?: string) => (
    <Row
      key={b.id}
      label={label}
      description={description}
      control={
        <KeysControl
          id={b.id}
          current={b.current_binding}
          usual={b.default_binding}
          capture={capture}
          onStart={(id) => void start(id)}
          onCancel={cancel}
          onReset={reset}
        />
      }
    />
  );

  return (
    <>
      <Group title="Dictation" description="Press Change, then the keys you want. Letting go of every key finishes.">
        {bindings.map((b) => keysRow(b, b.name || b.id, b.description))}
        <SelectRow
          label="How the dictation key works"
          value={s.shortcut_activation ?? "hold_or_toggle"}
          choices={ACTIVATIONS}
          onChange={(v) =>
            void save({ shortcut_activation: v as typeof s.shortcut_activation }, () =>
              commands.changeShortcutActivationSetting(v as NonNullable<typeof s.shortcut_activation>),
            )
          }
        />
        {(s.shortcut_activation ?? "hold_or_toggle") === "hold_or_toggle" && (
          <NumberRow
            label="Hold time"
            description="Holding the key at least this long is hold-to-talk; a shorter tap locks recording on."
            value={typeof s.hold_threshold_ms === "number" ? s.hold_threshold_ms : 300}
            rule={HOLD_THRESHOLD}
            unit="ms"
            onChange={(v) => void save({ hold_threshold_ms: v }, () => commands.changeHoldThresholdMsSetting(v))}
          />
        )}
      </Group>
      <Group title="Capture">
        {Object.entries(captureKeys).map(([id, pair]) =>
          keysRow({ id, current_binding: pair.current, default_binding: pair.usual }, captureShortcutName(id)),
        )}
      </Group>
      <Group title="Keyboard">
        <SelectRow
          label="Listen for shortcuts with"
          description="If shortcuts do not work on your desktop, try the other one."
          value={s.keyboard_implementation ?? "vakro_keys"}
          choices={KEYBOARD_BACKENDS}
          disabled={capture !== null}
          onChange={(v) => {
            void (async () => {
              const previous = s.keyboard_implementation;
              const ok = await save({ keyboard_implementation: v as typeof s.keyboard_implementation }, async () => {
                const r = await commands.changeKeyboardImplementationSetting(v);
                if (r.status === "ok" && r.data.reset_bindings.length > 0)
                  notify(
                    `Some keys do not work with the new choice and went back to their usual keys: ${r.data.reset_bindings.join(", ")}.`,
                  );
                return r;
              });
              if (!ok && previous) await reload();
            })();
          }}
        />
        <KeyboardCheck />
        <DesktopShortcutRow />
      </Group>
    </>
  );
}

// Watches the key and mouse events for ten seconds and says what arrived (only counts, no keys).
function KeyboardCheck() {
  const [running, setRunning] = useState(false);
  const [answer, setAnswer] = useState<string | null>(null);
  const run = async () => {
    setRunning(true);
    setAnswer(null);
    try {
      const r = await commands.runKeyboardDiagnostic(10);
      if (r.status === "ok") setAnswer(keyboardReportText(r.data));
      else {
        console.error("The keyboard check failed:", r.error);
        setAnswer("The keyboard check could not start. Try the other way of listening above.");
      }
    } catch (e) {
      console.error("The keyboard check failed:", e);
      setAnswer("The keyboard check could not start. Try the other way of listening above.");
    } finally {
      setRunning(false);
    }
  };
  return (
    <ButtonRow
      label="Check the keyboard"
      description={
        <span data-testid="keyboard-check">
          {running ? "Type and move the mouse for ten seconds…" : (answer ?? "Counts the keys and mouse events Pravik receives for ten seconds.")}
        </span>
      }
      button={running ? "Checking…" : "Check"}
      disabled={running}
      onClick={() => void run()}
    />
  );
}

// How to give dictation a key in the desktop's own settings, in that desktop's words.
function DesktopShortcutRow() {
  const advice = useCommand(() => commands.getDesktopInput(), []).data?.shortcut_advice ?? null;
  if (!advice) return null;
  return (
    <Row
      label="A key of your desktop's own"
      description={`If the shortcuts above do not work here, ${advice}: it starts and stops a dictation.`}
    />
  );
}

// Settings, Transcription and Paste: how speech becomes text, and how the text reaches the
// application in front.
import { useEffect, useState } from "react";
import { GO_EVENT } from "../app/routes";
import { commands, type ModelInfo, type ModelUnloadTimeout } from "../bridge/commands";
import { useCommand } from "../bridge/hooks";
import { invoke } from "../bridge/invoke";
import {
  CLIPBOARD_HANDLING,
  PASTE_DELAY,
  PASTE_METHODS,
  SPEECH_LANGUAGES,
  SUBMIT_KEYS,
  TRANSCRIBE_ACCELERATORS,
  UNLOAD_TIMEOUTS,
  ZOD_ACCELERATORS,
  acceleratorChoices,
  choicesWith,
  translateBlocked,
  type Choice,
} from "./logic";
import { useSettings } from "./store";
import { ButtonRow, Group, NumberRow, Row, SelectRow, SwitchRow } from "./ui";
import { errorText } from "../app/text";

export function TranscriptionGroup() {
  const { settings: s, save } = useSettings();
  const accelerators = useCommand(() => commands.getAvailableAccelerators(), []).data ?? null;

  const offered = (all: Choice[], names: string[] | undefined, value: string) =>
    choicesWith(names && names.length ? all.filter((c) => c.value === "auto" || names.includes(c.value)) : all, value);
  // The chosen model, read again whenever the choice changes; a failed read keeps the last one.
  const model =
    useCommand(async (): Promise<ModelInfo | null> => {
      const [current, list] = await Promise.all([commands.getCurrentModel(), commands.getAvailableModels()]);
      if (current.status !== "ok" || list.status !== "ok") throw new Error("The models could not be read");
      return list.data.find((m) => m.id === current.data) ?? null;
    }, [s.selected_model]).data ?? null;
  const translateWhy = translateBlocked(s.translate_to_english === true, model);

  const gpuChoices: Choice[] = [{ value: "", label: "Choose automatically" }];
  for (const d of accelerators?.gpu_devices ?? [])
    gpuChoices.push({ value: d.id, label: d.total_vram_mb ? `${d.name} (${Math.round(d.total_vram_mb / 1024)} GB)` : d.name });

  return (
    <>
      <Group title="Speech">
        <SelectRow
          label="Language you speak"
          description="Choosing your language is faster and more accurate than detecting it."
          value={s.selected_language ?? "auto"}
          choices={choicesWith(SPEECH_LANGUAGES, s.selected_language)}
          onChange={(v) => void save({ selected_language: v }, () => commands.changeSelectedLanguageSetting(v))}
        />
        <SwitchRow
          label="Translate to English"
          description={translateWhy ?? "Write English text whatever language you speak."}
          disabled={translateWhy !== null}
          checked={s.translate_to_english === true}
          onChange={(v) => void save({ translate_to_english: v }, () => commands.changeTranslateToEnglishSetting(v))}
        />
        <SelectRow
          label="Free the model’s memory"
          description="When the speech model is unloaded after the last dictation; loading it again takes a moment."
          value={s.model_unload_timeout ?? "min5"}
          choices={choicesWith(UNLOAD_TIMEOUTS, s.model_unload_timeout)}
          onChange={(v) =>
            void save({ model_unload_timeout: v as ModelUnloadTimeout }, () =>
              commands.setModelUnloadTimeout(v as ModelUnloadTimeout),
            )
          }
        />
      </Group>
      <Group title="Clean-up">
        <ButtonRow
          label="Filler words and word correction"
          description="Set on the Vocabulary page, beside your words."
          button="Open Vocabulary"
          onClick={() => window.dispatchEvent(new CustomEvent(GO_EVENT, { detail: "vocabulary" }))}
        />
      </Group>
      <Group title="Processing">
        <SelectRow
          label="Speech models run on"
          value={s.transcribe_accelerator ?? "auto"}
          description={
            accelerators && accelerators.gpu_devices.length === 0
              ? "No graphics card that speech models can use was found, so they run on the processor."
              : undefined
          }
          choices={acceleratorChoices(
            TRANSCRIBE_ACCELERATORS,
            accelerators?.transcribe,
            accelerators?.gpu_devices.length ?? 0,
            s.transcribe_accelerator ?? "auto",
          )}
          onChange={(v) =>
            void save({ transcribe_accelerator: v as typeof s.transcribe_accelerator }, () =>
              commands.changeTranscribeAcceleratorSetting(v as NonNullable<typeof s.transcribe_accelerator>),
            )
          }
        />
        {s.transcribe_accelerator === "gpu" && gpuChoices.length > 1 && (
          <SelectRow
            label="Graphics card"
            value={s.transcribe_gpu_device ?? ""}
            choices={choicesWith(gpuChoices, s.transcribe_gpu_device ?? "")}
            onChange={(v) =>
              void save({ transcribe_gpu_device: v || null }, () => commands.changeTranscribeGpuDevice(v || null))
            }
          />
        )}
        <SelectRow
          label="ONNX speech models run on"
          value={s.zod_accelerator ?? "auto"}
          choices={offered(ZOD_ACCELERATORS, accelerators?.zod, s.zod_accelerator ?? "auto")}
          onChange={(v) =>
            void save({ zod_accelerator: v as typeof s.zod_accelerator }, () =>
              commands.changeZodAcceleratorSetting(v as NonNullable<typeof s.zod_accelerator>),
            )
          }
        />
        <SwitchRow
          label="Experimental features"
          description="Try features that are still being finished."
          checked={s.experimental_enabled === true}
          onChange={(v) => void save({ experimental_enabled: v }, () => commands.changeExperimentalEnabledSetting(v))}
        />
      </Group>
    </>
  );
}

const AUTO_ONLY = ["auto"];

export function PasteGroup() {
  const { settings: s, save, notify } = useSettings();
  const typingTools = useCommand(() => commands.getAvailableTypingTools(), []).data;
  const tools = Array.isArray(typingTools) && typingTools.length > 0 ? typingTools : AUTO_ONLY;
  const [script, setScript] = useState(s.external_script_path ?? "");
  useEffect(() => setScript(s.external_script_path ?? ""), [s.external_script_path]);

  const method = s.paste_method ?? "ctrl_v";
  const saveScript = (path: string) => {
    const value = path.trim() ? path.trim() : null;
    void save({ external_script_path: value }, () => commands.changeExternalScriptPathSetting(value));
  };
  const chooseScript = async () => {
    try {
      const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
        options: { title: "Choose the program that pastes", multiple: false, directory: false },
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path === "string" && path) saveScript(path);
    } catch (e) {
      notify(`The file chooser did not open: ${errorText(e)}`);
    }
  };

  return (
    <>
      <Group title="Pasting">
        <SelectRow
          label="Put the text in by"
          value={method}
          choices={choicesWith(PASTE_METHODS, method)}
          onChange={(v) => void save({ paste_method: v as typeof s.paste_method }, () => commands.changePasteMethodSetting(v))}
        />
        {method === "direct" && (
          <SelectRow
            label="Typing tool"
            value={s.typing_tool ?? "auto"}
            choices={choicesWith(
              tools.map((t) => ({ value: t, label: t === "auto" ? "Choose automatically" : t })),
              s.typing_tool ?? "auto",
            )}
            onChange={(v) => void save({ typing_tool: v as typeof s.typing_tool }, () => commands.changeTypingToolSetting(v))}
          />
        )}
        {method === "external_script" && (
          <Row
            label="Program"
            description="Runs with the text as its one argument. It must be yours and not writable by others."
            control={
              <span className="st-buttons">
                <input
                  className="st-entry st-wide"
                  aria-label="Program that pastes"
                  value={script}
                  placeholder="/path/to/program"
                  onChange={(e) => setScript(e.target.value)}
                  onBlur={() => script !== (s.external_script_path ?? "") && saveScript(script)}
                  onKeyDown={(e) => e.key === "Enter" && saveScript(script)}
                />
                <button className="btn" onClick={() => void chooseScript()}>
                  Choose…
                </button>
              </span>
            }
          />
        )}
        <SelectRow
          label="Clipboard afterwards"
          value={s.clipboard_handling ?? "dont_modify"}
          choices={CLIPBOARD_HANDLING}
          disabled={method === "none"}
          onChange={(v) =>
            void save({ clipboard_handling: v as typeof s.clipboard_handling }, () =>
              commands.changeClipboardHandlingSetting(v),
            )
          }
        />
        <SwitchRow
          label="Add a space after the text"
          checked={s.append_trailing_space === true}
          onChange={(v) => void save({ append_trailing_space: v }, () => commands.changeAppendTrailingSpaceSetting(v))}
        />
        <PasteRouteRow />
      </Group>
      <Group title="Send">
        <SwitchRow
          label="Press a key after pasting"
          description="Sends a chat message or a search right away."
          checked={s.auto_submit === true}
          onChange={(v) => void save({ auto_submit: v }, () => commands.changeAutoSubmitSetting(v))}
        />
        <SelectRow
          label="Key to press"
          value={s.auto_submit_key ?? "enter"}
          choices={SUBMIT_KEYS}
          disabled={s.auto_submit !== true}
          onChange={(v) =>
            void save({ auto_submit_key: v as typeof s.auto_submit_key }, () => commands.changeAutoSubmitKeySetting(v))
          }
        />
      </Group>
      <Group title="Timing" description="Raise these if the text sometimes arrives in the wrong place or not at all.">
        <NumberRow
          label="Wait before pasting"
          value={typeof s.paste_delay_ms === "number" ? s.paste_delay_ms : 60}
          rule={PASTE_DELAY}
          unit="ms"
          onChange={(v) => void save({ paste_delay_ms: v }, () => commands.changePasteDelayMsSetting(v))}
        />
        <NumberRow
          label="Wait after pasting"
          description="Before the clipboard is put back."
          value={typeof s.paste_delay_after_ms === "number" ? s.paste_delay_after_ms : 60}
          rule={PASTE_DELAY}
          unit="ms"
          onChange={(v) => void save({ paste_delay_after_ms: v }, () => commands.changePasteDelayAfterMsSetting(v))}
        />
        {s.debug_mode === true && (
          <SwitchRow
            label="Wait until the application has read the text (beta)"
            description="Puts the clipboard back only once the text has been taken."
            checked={s.reliable_paste === true}
            onChange={(v) => void save({ reliable_paste: v }, () => commands.changeReliablePasteSetting(v))}
          />
        )}
      </Group>
    </>
  );
}

const PASTE_ROUTES: Record<string, string> = {
  x11: "Keys of the X11 session",
  virtual_keyboard: "The compositor's virtual keyboard",
  portal: "The desktop's remote desktop, allowed once",
  clipboard: "The clipboard: you paste it yourself",
};

// Which way the text reaches the window in front on this desktop, and why.
function PasteRouteRow() {
  const route = useCommand(() => commands.getDesktopInput(), []).data;
  if (!route?.path) return null;
  const why = route.why ? route.why.charAt(0).toUpperCase() + route.why.slice(1) + "." : undefined;
  return <Row label="The text reaches the window by" description={why} control={<span>{PASTE_ROUTES[route.path] ?? route.path}</span>} />;
}

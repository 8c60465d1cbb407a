// Settings, General: the interface language, appearance, start-up, the tray icon, the dictation
// pill and the feedback sounds.
import { useEffect, useState } from "react";
import { useCommand } from "../bridge/hooks";
import { dataOf } from "../bridge/invoke";
import { commands, type CustomSounds } from "../bridge/commands";
import { applyTheme } from "../app/startup";
import {
  APP_LANGUAGES,
  OVERLAY_POSITIONS,
  OVERLAY_STYLES,
  SOUND_THEMES,
  customSoundsText,
  THEME_CHOICES,
  SYSTEM_DEFAULT,
  choicesWith,
  deviceChoiceList,
  deviceRows,
  volumePercent,
} from "./logic";
import { useSettings } from "./store";
import { Group, Row, Select, SelectRow, SwitchRow } from "./ui";
import { mapLanguage, syncLanguage } from "../app/startup";
import { errorText } from "../app/text";

// A stored language such as "en-US" shows as the interface language it selects.
function languageChoices(value: string) {
  if (APP_LANGUAGES.some((c) => c.value === value)) return APP_LANGUAGES;
  const mapped = mapLanguage(value);
  const known = APP_LANGUAGES.find((c) => c.value && c.value === mapped);
  return choicesWith(APP_LANGUAGES.concat(known ? [{ value, label: known.label }] : []), value);
}

export function GeneralGroup() {
  const { settings: s, save } = useSettings();
  return (
    <>
      <Group title="Language and appearance">
        <SelectRow
          label="Language of Pravik"
          description="The language of Pravik’s own windows and menus."
          value={s.app_language ?? ""}
          choices={languageChoices(s.app_language ?? "")}
          onChange={(v) =>
            void save({ app_language: v }, () => commands.changeAppLanguageSetting(v)).then(() => syncLanguage())
          }
        />
        <SelectRow
          label="Appearance"
          description="Light, dark, or the same as the rest of your desktop."
          value={s.theme ?? "system"}
          choices={THEME_CHOICES}
          onChange={(v) => {
            const before = s.theme ?? "system";
            applyTheme(v);
            void save({ theme: v as typeof s.theme }, () => commands.changeThemeSetting(v)).then((ok) => {
              if (!ok) applyTheme(before);
            });
          }}
        />
      </Group>
      <Group title="Start-up">
        <SwitchRow
          label="Start at login"
          description="Open Pravik when you log in to your desktop."
          checked={s.autostart_enabled === true}
          onChange={(v) => void save({ autostart_enabled: v }, () => commands.changeAutostartSetting(v))}
        />
        <SwitchRow
          label="Start hidden"
          description="Keep this window closed at start; Pravik waits in the tray."
          checked={s.start_hidden === true}
          disabled={s.show_tray_icon === false}
          onChange={(v) => void save({ start_hidden: v }, () => commands.changeStartHiddenSetting(v))}
        />
        <SwitchRow
          label="Show the tray icon"
          description="Without it, this window always opens at start."
          checked={s.show_tray_icon !== false}
          onChange={(v) => void save({ show_tray_icon: v }, () => commands.changeShowTrayIconSetting(v))}
        />
      </Group>
      <Group title="Dictation pill" description="The small bar that shows while you dictate.">
        <SelectRow
          label="Style"
          value={s.overlay_style ?? "live"}
          choices={OVERLAY_STYLES}
          onChange={(v) =>
            void save({ overlay_style: v as typeof s.overlay_style }, () => commands.changeOverlayStyleSetting(v))
          }
        />
        <SelectRow
          label="Place"
          value={s.overlay_position ?? "bottom"}
          choices={OVERLAY_POSITIONS}
          disabled={s.overlay_style === "none"}
          onChange={(v) =>
            void save({ overlay_position: v as typeof s.overlay_position }, () =>
              commands.changeOverlayPositionSetting(v),
            )
          }
        />
      </Group>
      <SoundsGroup />
    </>
  );
}

function SoundsGroup() {
  const { settings: s, save, notify, changed } = useSettings();
  const [volume, setVolume] = useState(volumePercent(s.audio_feedback_volume));

  useEffect(() => setVolume(volumePercent(s.audio_feedback_volume)), [s.audio_feedback_volume]);

  const outputsChanged = changed.setting === "selected_output_device" ? changed.n : 0;
  const outputsRead = useCommand(() => dataOf(commands.getAvailableOutputDevices()).then(deviceRows), [outputsChanged]);
  const outputs = outputsRead.data ?? null;
  const outputsError = outputsRead.error === undefined ? null : errorText(outputsRead.error);

  const outputValue = s.selected_output_device ?? SYSTEM_DEFAULT;
  const outputChoices = deviceChoiceList(outputs, outputValue);

  const saveVolume = (percent: number) => {
    const v = Math.min(100, Math.max(0, Math.round(percent))) / 100;
    if (Math.round(v * 100) === volumePercent(s.audio_feedback_volume)) return;
    void save({ audio_feedback_volume: v }, () => commands.changeAudioFeedbackVolumeSetting(v));
  };

  // With "My own sounds" chosen, the page says which of the two files the data folder holds.
  const custom = s.sound_theme === "custom";
  const customSounds =
    useCommand(
      (): Promise<CustomSounds | null> => (custom ? commands.checkCustomSounds().catch(() => null) : Promise.resolve(null)),
      [custom],
    ).data ?? null;

  return (
    <Group title="Sounds" description="Short sounds when a dictation starts and stops.">
      <SwitchRow
        label="Play sounds"
        checked={s.audio_feedback !== false}
        onChange={(v) => void save({ audio_feedback: v }, () => commands.changeAudioFeedbackSetting(v))}
      />
      <SelectRow
        label="Sound set"
        description={s.sound_theme === "custom" && customSounds !== null ? customSoundsText(customSounds) : undefined}
        value={s.sound_theme ?? "marimba"}
        choices={SOUND_THEMES}
        disabled={s.audio_feedback === false}
        onChange={(v) => void save({ sound_theme: v as typeof s.sound_theme }, () => commands.changeSoundThemeSetting(v))}
      />
      <Row
        label="Volume"
        disabled={s.audio_feedback === false}
        control={
          <span className="st-slider">
            <input
              type="range"
              min={0}
              max={100}
              step={5}
              value={volume}
              aria-label="Volume of the sounds"
              disabled={s.audio_feedback === false}
              onChange={(e) => setVolume(Number(e.target.value))}
              onPointerUp={(e) => saveVolume(Number((e.target as HTMLInputElement).value))}
              onKeyUp={(e) => saveVolume(Number((e.target as HTMLInputElement).value))}
            />
            <span className="st-unit st-slider-value">{volume}%</span>
          </span>
        }
      />
      <Row
        label="Sound output"
        description={
          outputsError
            ? "The sound outputs could not be listed. Check that the desktop’s sound works, then open this page again."
            : "Where the sounds play."
        }
        control={
          <Select
            label="Sound output"
            value={outputValue}
            choices={outputChoices}
            disabled={outputs === null}
            onChange={(v) =>
              void save({ selected_output_device: v === SYSTEM_DEFAULT ? null : v }, () =>
                commands.setSelectedOutputDevice(v),
              )
            }
          />
        }
      />
      <Row
        label="Try the sounds"
        disabled={s.audio_feedback === false}
        control={
          <span className="st-buttons">
            <button
              className="btn"
              disabled={s.audio_feedback === false}
              onClick={() =>
                commands.playTestSound("start").catch((e: unknown) => {
                  console.error("The start sound did not play:", e);
                  notify("The sound did not play. Check the sound output above.");
                })
              }
            >
              Start
            </button>
            <button
              className="btn"
              disabled={s.audio_feedback === false}
              onClick={() =>
                commands.playTestSound("stop").catch((e: unknown) => {
                  console.error("The stop sound did not play:", e);
                  notify("The sound did not play. Check the sound output above.");
                })
              }
            >
              Stop
            </button>
          </span>
        }
      />
    </Group>
  );
}

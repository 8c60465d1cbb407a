// Settings, Microphone: which input and channel, the closed-lid microphone, how the stream is kept,
// the voice detector, and a level meter that moves while a dictation records.
import { useState } from "react";
import { commands, type VadBackend } from "../bridge/commands";
import { useCommand, useEvent } from "../bridge/hooks";
import { dataOf } from "../bridge/invoke";
import {
  EXTRA_BUFFER,
  SYSTEM_DEFAULT,
  VAD_BACKENDS,
  deviceChoiceList,
  deviceRows,
  meterLevel,
  type Choice,
} from "./logic";
import { useSettings } from "./store";
import { Group, NumberRow, Row, Select, SelectRow, SwitchRow } from "./ui";
import { errorText } from "../app/text";

function useMicrophones(reloadKey: number) {
  const read = useCommand(() => dataOf(commands.getAvailableMicrophones()).then(deviceRows), [reloadKey]);
  return { list: read.data ?? null, error: read.error === undefined ? null : errorText(read.error) };
}

function LevelMeter() {
  const [level, setLevel] = useState(0);
  const [seen, setSeen] = useState(false);
  useEvent("mic-level", (p) => {
    const v = meterLevel(p);
    if (v === null) return;
    setLevel(v);
    setSeen(true);
  });
  useEvent("hide-overlay", () => setLevel(0));
  return (
    <Row
      label="Input level"
      description={seen ? "Live while a dictation records." : "Start a dictation with your shortcut to see the level here."}
      control={
        <span className="st-meter" role="meter" aria-label="Input level" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(level * 100)}>
          <span className="st-meter-fill" style={{ width: `${Math.round(level * 100)}%` }} />
        </span>
      }
    />
  );
}

export function MicrophoneGroup() {
  const { settings: s, save, changed } = useSettings();
  const reloadKey = changed.setting === "selected_microphone" ? changed.n : 0;
  const [refresh, setRefresh] = useState(0);
  const { list, error } = useMicrophones(reloadKey + refresh * 1000);
  const chosen = s.selected_microphone ?? SYSTEM_DEFAULT;
  const channels =
    useCommand(
      () =>
        commands
          .getMicrophoneChannels(chosen)
          .then((r) => (r.status === "ok" && typeof r.data === "number" ? r.data : 0))
          .catch(() => 0),
      [chosen, reloadKey],
    ).data ?? 0;
  const laptop =
    useCommand(
      () =>
        commands
          .isLaptop()
          .then((r) => (r.status === "ok" ? r.data === true : null))
          .catch(() => null),
      [],
    ).data ?? null;

  const channelChoices: Choice[] = [{ value: "", label: "All channels mixed" }];
  for (let i = 0; i < channels; ++i) channelChoices.push({ value: String(i), label: `Channel ${i + 1}` });
  const channelValue = s.selected_channel === null || s.selected_channel === undefined ? "" : String(s.selected_channel);
  if (!channelChoices.some((c) => c.value === channelValue))
    channelChoices.push({ value: channelValue, label: `Channel ${Number(channelValue) + 1}` });

  const clamshell = s.clamshell_microphone ?? SYSTEM_DEFAULT;

  return (
    <>
      <Group title="Input">
        <Row
          label="Microphone"
          description={
            error
              ? "The microphones could not be listed. Check that the desktop’s sound works, then open this page again."
              : "The input Pravik records from. System default follows the desktop’s sound settings."
          }
          control={
            <span className="st-buttons">
              <Select
                label="Microphone"
                value={chosen}
                choices={deviceChoiceList(list, chosen)}
                disabled={list === null && !error}
                onChange={(v) =>
                  void save({ selected_microphone: v === SYSTEM_DEFAULT ? null : v, selected_channel: null }, () =>
                    commands.setSelectedMicrophone(v),
                  )
                }
              />
              <button className="btn flat" title="List the microphones again" onClick={() => setRefresh((n) => n + 1)}>
                Refresh
              </button>
            </span>
          }
        />
        {channels > 1 && (
          <SelectRow
            label="Channel"
            description="For microphones with several inputs."
            value={channelValue}
            choices={channelChoices}
            onChange={(v) => {
              const channel = v === "" ? null : Number(v);
              void save({ selected_channel: channel }, () => commands.setSelectedChannel(channel));
            }}
          />
        )}
        {laptop !== false && (
          <Row
            label="With the lid closed"
            description="The microphone to use while your laptop’s lid is closed, such as a headset."
            control={
              <Select
                label="Microphone with the lid closed"
                value={clamshell}
                choices={deviceChoiceList(list, clamshell)}
                disabled={list === null && !error}
                onChange={(v) =>
                  void save({ clamshell_microphone: v === SYSTEM_DEFAULT ? null : v }, () => commands.setClamshellMicrophone(v))
                }
              />
            }
          />
        )}
        <LevelMeter />
      </Group>
      <Group title="Recording">
        <SwitchRow
          label="Keep the microphone open"
          description="Dictation starts a little faster, but the microphone stays in use all the time."
          checked={s.always_on_microphone === true}
          onChange={(v) => void save({ always_on_microphone: v }, () => commands.updateMicrophoneMode(v))}
        />
        <SwitchRow
          label="Close the microphone a little later"
          description="Keeps the stream open for a moment after each dictation, which helps some headsets."
          checked={s.lazy_stream_close === true}
          onChange={(v) => void save({ lazy_stream_close: v }, () => commands.changeLazyStreamCloseSetting(v))}
        />
        <SwitchRow
          label="Mute other sound while recording"
          checked={s.mute_while_recording === true}
          onChange={(v) => void save({ mute_while_recording: v }, () => commands.changeMuteWhileRecordingSetting(v))}
        />
        <NumberRow
          label="Keep recording after you stop"
          description="So the last word is not cut off."
          value={typeof s.extra_recording_buffer_ms === "number" ? s.extra_recording_buffer_ms : 0}
          rule={EXTRA_BUFFER}
          unit="ms"
          onChange={(v) =>
            void save({ extra_recording_buffer_ms: v }, () => commands.changeExtraRecordingBufferSetting(v))
          }
        />
        <SwitchRow
          label="Skip silence"
          description="Leave out the parts of a recording where nobody speaks."
          checked={s.vad_enabled !== false}
          onChange={(v) => void save({ vad_enabled: v }, () => commands.changeVadEnabledSetting(v))}
        />
        <SelectRow
          label="Voice detector"
          value={s.vad_backend ?? "silero"}
          choices={VAD_BACKENDS}
          disabled={s.vad_enabled === false}
          onChange={(v) =>
            void save({ vad_backend: v as VadBackend }, () => commands.changeVadBackendSetting(v as VadBackend))
          }
        />
      </Group>
    </>
  );
}

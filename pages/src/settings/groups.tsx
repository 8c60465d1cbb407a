// The groups of the Settings view, in the order they are listed. A feature adds its own group with
// one line here: an id (also the `item` of a "shell-go" {route: "settings", item} target), the
// title shown in the list, and what the group draws. A group reads and changes the settings
// through useSettings() (./store).
import type { ReactNode } from "react";
import { CloudGroup } from "../cloud/CloudGroup";
import { UpdatesGroup } from "../updates/UpdatesGroup";
import { PrivacyGroup } from "../usage/PrivacyGroup";
import { GeneralGroup } from "./GeneralGroup";
import { HistoryGroup } from "./HistoryGroup";
import { MicrophoneGroup } from "./MicrophoneGroup";
import { ShortcutsGroup } from "./ShortcutsGroup";
import { FoldersGroup, WhatsNewGroup } from "./SystemGroups";
import { PasteGroup, TranscriptionGroup } from "./TextGroups";
import { TidyGroup } from "./TidyGroup";
import { groupFor as targetGroup } from "./groupTargets";
import { useSettings } from "./store";

export interface SettingsGroup {
  id: string;
  title: string;
  render: () => ReactNode;
}

function Cloud() {
  return <CloudGroup />;
}

function Privacy() {
  const { notify } = useSettings();
  return <PrivacyGroup notify={notify} />;
}

export const SETTINGS_GROUPS: SettingsGroup[] = [
  { id: "general", title: "General", render: () => <GeneralGroup /> },
  { id: "microphone", title: "Microphone", render: () => <MicrophoneGroup /> },
  { id: "shortcuts", title: "Shortcuts", render: () => <ShortcutsGroup /> },
  { id: "transcription", title: "Transcription", render: () => <TranscriptionGroup /> },
  { id: "cloud", title: "Cloud speech", render: () => <Cloud /> },
  { id: "paste", title: "Paste", render: () => <PasteGroup /> },
  { id: "tidy", title: "Language-model tidy", render: () => <TidyGroup /> },
  { id: "history", title: "History", render: () => <HistoryGroup /> },
  { id: "folders", title: "Folders and logs", render: () => <FoldersGroup /> },
  {
    id: "updates",
    title: "Updates",
    render: () => (
      <>
        <UpdatesGroup focus />
        <WhatsNewGroup />
      </>
    ),
  },
  { id: "privacy", title: "Privacy", render: () => <Privacy /> },
];

export { GROUP_ALIASES } from "./groupTargets";

export function groupFor(item: string | null | undefined): string {
  return targetGroup(item, SETTINGS_GROUPS);
}

// What the main window tells the user once after a launch that had to rescue a damaged file: the
// settings file (put back from its kept copy, or started afresh) or the history database (set aside
// and started anew). The native side hands each notice out once.
import { commands, type Rescue } from "../bridge/commands";

export function settingsRescueText(r: Rescue | null | undefined): string | null {
  if (!r || typeof r.kept !== "string") return null;
  return r.restored
    ? `Your settings file was damaged, so Pravik put back its last good copy. The damaged file is kept as “${r.kept}” in Pravik’s data folder.`
    : `Your settings file could not be read, so Pravik started with its usual settings. The damaged file is kept as “${r.kept}” in Pravik’s data folder.`;
}

export function historyRescueText(name: string | null | undefined): string | null {
  if (typeof name !== "string" || name === "") return null;
  return `Your dictation history could not be read, so Pravik started a new one. The damaged file is kept as “${name}” in Pravik’s data folder.`;
}

// Takes both notices; a failed question counts as no notice.
export async function takeRescueNotices(): Promise<string[]> {
  const [settings, history] = await Promise.all([
    commands.settingsRescueTakeNotice().catch(() => null),
    commands.historyRescueTakeNotice().catch(() => null),
  ]);
  return [settingsRescueText(settings), historyRescueText(history)].filter((t): t is string => t !== null);
}

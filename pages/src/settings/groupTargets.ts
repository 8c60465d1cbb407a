// Which Settings group a navigation target {route: "settings", item} opens: the group of that id,
// or of the first part of a path such as "dictation/download", or of a name the native side uses
// for it; otherwise the first group.
export const GROUP_ALIASES: Record<string, string> = {
  dictation: "transcription",
  audio: "microphone",
  keyboard: "shortcuts",
  advanced: "folders",
};

export function groupFor(item: string | null | undefined, groups: readonly { id: string }[]): string {
  const first = groups[0]?.id ?? "";
  if (!item) return first;
  const head = item.split("/")[0];
  for (const want of [item, head, GROUP_ALIASES[item], GROUP_ALIASES[head]])
    if (want && groups.some((g) => g.id === want)) return want;
  return first;
}

// Settings, History: how long unsaved dictations and their audio are kept. A change that would
// delete dictations says how many and asks first.
import { commands } from "../bridge/commands";
import { invoke } from "../bridge/invoke";
import { HISTORY_LIMIT, RETENTION_PERIODS, choicesWith, failureNotice } from "./logic";
import { useSettings } from "./store";
import { Group, NumberRow, SelectRow } from "./ui";
import { errorText } from "../app/text";

async function agreedToDelete(period: string, limit: number): Promise<boolean> {
  const r = await commands.historyWouldDelete(period, limit).catch(() => null);
  const n = r && r.status === "ok" && typeof r.data === "number" ? r.data : 0;
  if (n === 0) return true;
  try {
    return (
      (await invoke<boolean>("plugin:dialog|ask", {
        message: `${n === 1 ? "One dictation" : `${n} dictations`} and ${n === 1 ? "its" : "their"} audio will be deleted now. Pinned dictations are kept.`,
        title: "Delete older dictations?",
        kind: "warning",
        yesButtonLabel: "Delete",
        noButtonLabel: "Cancel",
      })) === true
    );
  } catch {
    return false;
  }
}

export function HistoryGroup() {
  const { settings: s, save, notify } = useSettings();
  const period = s.recording_retention_period ?? "preserve_limit";
  const limit = typeof s.history_limit === "number" ? s.history_limit : 5;
  return (
    <Group title="Keeping dictations" description="Pinned dictations are always kept.">
      <SelectRow
        label="Keep dictations that are not pinned"
        value={period}
        choices={choicesWith(RETENTION_PERIODS, period)}
        onChange={(v) =>
          void (async () => {
            if (!(await agreedToDelete(v, limit))) return;
            await save({ recording_retention_period: v as typeof s.recording_retention_period }, () =>
              commands.updateRecordingRetentionPeriod(v),
            );
          })().catch((e: unknown) => notify(failureNotice(errorText(e))))
        }
      />
      {period === "preserve_limit" && (
        <NumberRow
          label="How many"
          description="How many of the newest dictations that are not pinned are kept."
          value={limit}
          rule={HISTORY_LIMIT}
          onChange={(v) =>
            void (async () => {
              if (!(await agreedToDelete(period, v))) return;
              await save({ history_limit: v }, () => commands.updateHistoryLimit(v));
            })()
          }
        />
      )}
    </Group>
  );
}

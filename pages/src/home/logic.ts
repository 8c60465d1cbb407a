// The Home view's content: the dictation totals of the stats database, the model in use, the
// dictation key (and whether it can be heard here) and the data folder. Each is read on its own; one that cannot be read is shown as
// missing (and logged), never as an error text in its place.
import { commands, type DictationStats } from "../bridge/commands";
import { howToDictate, readDictationKey, type DictationKey } from "../app/dictationKey";

export interface HomeData {
  stats: DictationStats | null;
  binding: string;
  key: DictationKey; // whether that key reaches Pravik here
  modelId: string;
  modelName: string | null; // null: the chosen model is not in the list
  modelLoaded: boolean;
  dataDir: string | null;
}

async function settle<T>(what: string, run: () => Promise<{ status: "ok"; data: T } | { status: "error"; error: string }>): Promise<T | null> {
  try {
    const r = await run();
    if (r.status === "ok") return r.data;
    console.error(`Couldn't read ${what}:`, r.error);
  } catch (e) {
    console.error(`Couldn't read ${what}:`, e);
  }
  return null;
}

export async function readHome(): Promise<HomeData> {
  const [stats, settings, dir, models, loaded, key] = await Promise.all([
    settle("the dictation totals", () => commands.getDictationStats()),
    settle("the settings", () => commands.getAppSettings()),
    settle("the data folder", () => commands.getAppDirPath()),
    settle("the models", () => commands.getAvailableModels()),
    settle("the loaded model", () => commands.getTranscriptionModelStatus()),
    readDictationKey(),
  ]);
  const modelId = settings?.selected_model ?? "";
  const model = models?.find((m) => m.id === modelId);
  return {
    stats,
    binding: settings?.bindings?.transcribe?.current_binding ?? "",
    key,
    modelId,
    modelName: model ? model.name : null,
    modelLoaded: !!modelId && loaded === modelId,
    dataDir: dir,
  };
}

const KEY_NAMES: Record<string, string> = {
  ctrl: "Ctrl",
  control: "Ctrl",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
  super: "Super",
  command: "Super",
  cmd: "Super",
  meta: "Super",
  space: "Space",
  enter: "Enter",
  return: "Enter",
  escape: "Esc",
  esc: "Esc",
  tab: "Tab",
};

// "ctrl+shift+space" as the caps of its keys: Ctrl, Shift, Space.
export function keyCaps(binding: string): string[] {
  return binding
    .split("+")
    .map((k) => k.trim())
    .filter(Boolean)
    .map((k) => KEY_NAMES[k.toLowerCase()] ?? (k.length === 1 ? k.toUpperCase() : k.charAt(0).toUpperCase() + k.slice(1)));
}

// The welcome line: the words before and after the keys' caps (no caps where none are named).
export function welcomeLine(binding: string, key: DictationKey | null): { lead: string; caps: string[]; rest: string } {
  const how = howToDictate(binding, key);
  switch (how.kind) {
    case "keys":
      return { lead: "Press ", caps: keyCaps(binding), rest: " and speak; your words are typed where your cursor is." };
    case "refused":
      return {
        lead: "Pravik couldn’t take ",
        caps: keyCaps(binding),
        rest: ": another program may hold them. Choose other keys in Settings, then press them and speak.",
      };
    case "desktop":
      return { lead: how.sentence, caps: [], rest: "" };
    case "choose":
      return { lead: "Set a dictation key in Settings, then press it and speak.", caps: [], rest: "" };
  }
}

// The dictation key's row: the caps, or a word where there are none to press.
export function keyRow(binding: string, key: DictationKey | null): { note: string; caps: string[]; value: string } {
  if (key?.reach === "unavailable") return { note: "This desktop doesn’t let Pravik hear it.", caps: [], value: "Not available here" };
  const caps = keyCaps(binding);
  return { note: "Change it under Settings.", caps, value: caps.length ? "" : "Not set" };
}

export function countText(n: number | undefined | null): string {
  if (n === undefined || n === null || !Number.isFinite(n)) return "—";
  return Math.round(n).toLocaleString("en");
}

export function timeSavedText(minutes: number | undefined | null, dictations: number): string {
  if (minutes === undefined || minutes === null || !Number.isFinite(minutes)) return "—";
  if (minutes < 1) return dictations > 0 ? "Under a minute" : "0 min";
  if (minutes < 60) return `${Math.round(minutes)} min`;
  const h = Math.floor(minutes / 60);
  const m = Math.round(minutes % 60);
  return m ? `${h} h ${m} min` : `${h} h`;
}

// The line under the totals.
export function greeting(stats: DictationStats | null): string {
  if (!stats || stats.total_dictations === 0) return "Your totals appear here after your first dictation.";
  if (stats.words_this_week === 0) return "Nothing dictated yet this week.";
  return `${countText(stats.words_this_week)} ${stats.words_this_week === 1 ? "word" : "words"} dictated this week.`;
}

// The Home view's content: the dictation totals of the stats database, the model in use, the
// dictation key and the data folder. Each is read on its own; one that cannot be read is shown as
// missing (and logged), never as an error text in its place.
import { commands, type DictationStats } from "../bridge/commands";

export interface HomeData {
  stats: DictationStats | null;
  binding: string;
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
  const [stats, settings, dir, models, loaded] = await Promise.all([
    settle("the dictation totals", () => commands.getDictationStats()),
    settle("the settings", () => commands.getAppSettings()),
    settle("the data folder", () => commands.getAppDirPath()),
    settle("the models", () => commands.getAvailableModels()),
    settle("the loaded model", () => commands.getTranscriptionModelStatus()),
  ]);
  const modelId = settings?.selected_model ?? "";
  const model = models?.find((m) => m.id === modelId);
  return {
    stats,
    binding: settings?.bindings?.transcribe?.current_binding ?? "",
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

// The shared start-up of the main page: the interface language, the theme and the capture keys.
// Each step reports its own failure in the log and leaves the page usable with what it had.
import { commands, type ShortcutChoice } from "../bridge/commands";
import { listen } from "../bridge/events";
import { invoke } from "../bridge/invoke";

// ---------------------------------------------------------------------------------------------
// Language

// The interface languages, in their order of priority.
export const INTERFACE_LANGUAGES = [
  "en", "zh", "zh-TW", "es", "fr", "de", "ja", "ko", "vi", "pl", "it", "ru", "uk",
  "pt", "cs", "tr", "ar", "he", "sv", "bg", "nl", "ne", "hi", "da", "ca", "id",
] as const;

// The languages whose texts this build carries; the others fall back to English.
export const LANGUAGES_WITH_TEXTS: readonly string[] = ["en"];

// Maps a language tag ("pt_BR", "zh-Hant-HK", "yue") to an interface language, or null.
export function mapLanguage(text: string): string | null {
  const tag = text.trim().toLowerCase().replace(/_/g, "-");
  if (!tag) return null;
  const exact = INTERFACE_LANGUAGES.find((l) => l.toLowerCase() === tag);
  if (exact) return exact;
  const parts = tag.split("-");
  const has = (p: string) => parts.slice(1).includes(p);
  const first = parts[0];
  if (first === "zh") {
    if (has("hant") || ((has("tw") || has("hk") || has("mo")) && !has("hans"))) return "zh-TW";
    return "zh";
  }
  if (first === "yue") return has("hans") ? "zh" : "zh-TW";
  return INTERFACE_LANGUAGES.find((l) => l === first) ?? null;
}

export function textDirection(language: string): "rtl" | "ltr" {
  return language === "ar" || language === "he" ? "rtl" : "ltr";
}

let currentLanguage = "en";

export function currentInterfaceLanguage(): string {
  return currentLanguage;
}

// Switches the page to a language whose texts exist. A language without texts keeps the English
// texts, and with them the English reading direction: right-to-left English would read wrongly.
export function switchLanguage(wanted: string, root: { lang: string; dir: string }): boolean {
  const shown = LANGUAGES_WITH_TEXTS.includes(wanted) ? wanted : "en";
  if (shown === currentLanguage && root.lang === shown) return false;
  currentLanguage = shown;
  root.lang = shown;
  root.dir = textDirection(shown);
  return true;
}

// The settings' app_language, or the system's language when it is empty.
export async function syncLanguage(root: { lang: string; dir: string } = document.documentElement): Promise<void> {
  try {
    const r = await commands.getAppSettings();
    if (r.status === "error") throw r.error;
    let text = typeof r.data.app_language === "string" ? r.data.app_language : "";
    if (!text) {
      const locale = await invoke<string | null>("plugin:os|locale");
      text = typeof locale === "string" ? locale : "";
    }
    const mapped = mapLanguage(text);
    if (mapped && mapped !== currentLanguage) switchLanguage(mapped, root);
  } catch (e) {
    console.error("Failed to sync language from settings:", e);
  }
}

// ---------------------------------------------------------------------------------------------
// Theme

export type ThemeWord = "system" | "light" | "dark";
export const THEME_KEY = "vakro.theme";

export function normalTheme(value: unknown): ThemeWord {
  return value === "light" || value === "dark" ? value : "system";
}

interface ThemeRoot {
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
}
interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function localStore(): KeyStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// "system" leaves the choice to the style sheet's media query; the other two force a palette.
export function applyTheme(
  value: unknown,
  root: ThemeRoot = document.documentElement,
  store: KeyStore | null = localStore(),
): ThemeWord {
  const theme = normalTheme(value);
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  try {
    store?.setItem(THEME_KEY, theme);
  } catch {
    // A full or refused store only loses the fast start of the next load.
  }
  return theme;
}

// First the kept theme (no flash of the wrong palette), then the settings' own.
export async function startTheme(
  root: ThemeRoot = document.documentElement,
  store: KeyStore | null = localStore(),
): Promise<void> {
  let kept: string | null = null;
  try {
    kept = store?.getItem(THEME_KEY) ?? null;
  } catch {
    kept = null;
  }
  applyTheme(kept, root, store);
  try {
    const r = await commands.getAppSettings();
    if (r.status === "error") throw r.error;
    applyTheme(r.data.theme ?? "system", root, store);
  } catch (e) {
    console.error("Failed to sync theme from settings:", e);
  }
}

// ---------------------------------------------------------------------------------------------
// Capture keys

export interface KeyPair {
  current: string;
  usual: string;
}

export const CAPTURE_KEY_START: Record<string, string> = {
  quick_screenshot: "command+shift+4",
  quick_full_screen: "command+shift+2",
  quick_window: "command+shift+6",
  quick_annotate: "command+shift+3",
  quick_annotate_screen: "command+shift+7",
  quick_text: "command+shift+1",
  video_record: "command+shift+5",
  clipboard_panel: "command+shift+v",
  clipboard_slots: "control+command",
  marker_pointer: "option+1",
  marker_draw: "option+2",
};

function startingPairs(): Record<string, KeyPair> {
  const out: Record<string, KeyPair> = {};
  for (const [id, keys] of Object.entries(CAPTURE_KEY_START)) out[id] = { current: keys, usual: keys };
  return out;
}

// Each row replaces the pair of its id; ids missing from the list go back to their starting keys
// and rows of unknown ids are ignored.
export function captureKeyPairs(rows: unknown): Record<string, KeyPair> {
  const out = startingPairs();
  if (!Array.isArray(rows)) return out;
  for (const row of rows as Partial<ShortcutChoice>[]) {
    if (!row || typeof row.id !== "string" || !(row.id in out)) continue;
    out[row.id] = {
      current: typeof row.current_binding === "string" ? row.current_binding : out[row.id].current,
      usual: typeof row.default_binding === "string" ? row.default_binding : out[row.id].usual,
    };
  }
  return out;
}

let captureKeys = startingPairs();
const captureKeyWatchers = new Set<(keys: Record<string, KeyPair>) => void>();

export function currentCaptureKeys(): Record<string, KeyPair> {
  return captureKeys;
}

export function watchCaptureKeys(fn: (keys: Record<string, KeyPair>) => void): () => void {
  captureKeyWatchers.add(fn);
  return () => captureKeyWatchers.delete(fn);
}

export function setCaptureKeys(rows: unknown): void {
  captureKeys = captureKeyPairs(rows);
  for (const fn of captureKeyWatchers) {
    try {
      fn(captureKeys);
    } catch (e) {
      console.error("A view that shows the capture keys failed to follow them:", e);
    }
  }
}

async function startCaptureKeys(): Promise<void> {
  try {
    await listen("capture-shortcuts-changed", (m) => setCaptureKeys(m.payload));
  } catch (e) {
    console.error("Couldn't follow the shortcuts:", e);
  }
  try {
    setCaptureKeys(await commands.captureShortcuts());
  } catch (e) {
    console.error("Couldn't read the shortcuts:", e);
  }
}

// ---------------------------------------------------------------------------------------------

let started = false;

// Runs once per page load, before the frame draws; the steps do not wait for one another.
export function startMainPage(): void {
  if (started) return;
  started = true;
  void syncLanguage();
  void startCaptureKeys();
  void startTheme();
  document.documentElement.setAttribute("data-platform", "linux");
}

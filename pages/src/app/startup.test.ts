// The main page's shared start-up against a fake native side: the language mapping and its
// fallback to the system language, the theme kept in local storage and read from the settings,
// and the capture keys.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { IpcGlobal } from "../bridge/invoke";
import {
  THEME_KEY,
  applyTheme,
  captureKeyPairs,
  mapLanguage,
  startTheme,
  switchLanguage,
  syncLanguage,
  textDirection,
} from "./startup";

type Posted = { id: number; cmd: string; args: Record<string, unknown> };
let posted: Posted[] = [];
let answer: (cmd: string) => [boolean, unknown] | null = () => null;

beforeEach(() => {
  posted = [];
  const fake: IpcGlobal = {
    label: "main",
    post(message: string) {
      const m = JSON.parse(message) as Posted;
      posted.push(m);
      const a = answer(m.cmd);
      if (a) queueMicrotask(() => fake.reply!(m.id, a[0], a[1]));
    },
  };
  (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__ = fake;
});
afterEach(() => {
  delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
  vi.restoreAllMocks();
});

class FakeRoot {
  attrs = new Map<string, string>();
  lang = "en";
  dir = "ltr";
  setAttribute(n: string, v: string) {
    this.attrs.set(n, v);
  }
  removeAttribute(n: string) {
    this.attrs.delete(n);
  }
}
class MemoryStore {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
}

describe("language", () => {
  it.each([
    ["zh_Hant", "zh-TW"],
    ["zh-HK", "zh-TW"],
    ["zh-Hans-HK", "zh"],
    ["zh-CN", "zh"],
    ["yue", "zh-TW"],
    ["yue-Hans", "zh"],
    ["pt-BR", "pt"],
    ["PT_br", "pt"],
    ["zh-tw", "zh-TW"],
    ["de_DE", "de"],
    ["en", "en"],
    ["xx-YY", null],
    ["", null],
  ])("maps %s to %s", (tag, want) => {
    expect(mapLanguage(tag)).toBe(want);
  });

  it("gives Arabic and Hebrew the right-to-left direction", () => {
    expect(textDirection("ar")).toBe("rtl");
    expect(textDirection("he")).toBe("rtl");
    expect(textDirection("de")).toBe("ltr");
  });

  it("keeps English texts, and their direction, for a language this build has no texts for", () => {
    const root = new FakeRoot();
    switchLanguage("ar", root);
    expect(root.lang).toBe("en");
    expect(root.dir).toBe("ltr");
  });

  it("asks the system's language only when the settings hold none", async () => {
    answer = (cmd) => (cmd === "get_app_settings" ? [true, { app_language: "" }] : cmd === "plugin:os|locale" ? [true, "fr-FR"] : null);
    await syncLanguage(new FakeRoot());
    expect(posted.map((p) => p.cmd)).toEqual(["get_app_settings", "plugin:os|locale"]);
    posted = [];
    answer = (cmd) => (cmd === "get_app_settings" ? [true, { app_language: "de" }] : null);
    await syncLanguage(new FakeRoot());
    expect(posted.map((p) => p.cmd)).toEqual(["get_app_settings"]);
  });

  it("logs a refused locale and stays with its language", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    answer = (cmd) =>
      cmd === "get_app_settings" ? [true, {}] : cmd === "plugin:os|locale" ? [false, "Command plugin:os|locale not allowed by ACL"] : null;
    const root = new FakeRoot();
    await syncLanguage(root);
    expect(log.mock.calls[0][0]).toBe("Failed to sync language from settings:");
    expect(root.lang).toBe("en");
  });
});

describe("theme", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", null],
    ["blue", null],
    [null, null],
  ])("applies %s as data-theme %s and keeps the word", (value, attr) => {
    const root = new FakeRoot();
    root.setAttribute("data-theme", "dark");
    const store = new MemoryStore();
    applyTheme(value, root, store);
    expect(root.attrs.get("data-theme") ?? null).toBe(attr);
    expect(store.getItem(THEME_KEY)).toBe(attr ?? "system");
  });

  it("starts from the kept theme, then takes the settings' theme", async () => {
    const root = new FakeRoot();
    const store = new MemoryStore();
    store.setItem(THEME_KEY, "dark");
    let seenBeforeAnswer: string | undefined;
    answer = (cmd) => {
      if (cmd !== "get_app_settings") return null;
      seenBeforeAnswer = root.attrs.get("data-theme");
      return [true, { theme: "light" }];
    };
    await startTheme(root, store);
    expect(seenBeforeAnswer).toBe("dark");
    expect(root.attrs.get("data-theme")).toBe("light");
    expect(store.getItem(THEME_KEY)).toBe("light");
  });

  it("keeps the kept theme when the settings cannot be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const root = new FakeRoot();
    const store = new MemoryStore();
    store.setItem(THEME_KEY, "dark");
    answer = () => [false, "no settings"];
    await startTheme(root, store);
    expect(root.attrs.get("data-theme")).toBe("dark");
  });
});

describe("capture keys", () => {
  it("fills ids the answer lacks from the starting keys and ignores unknown ids", () => {
    const pairs = captureKeyPairs([
      { id: "quick_screenshot", current_binding: "ctrl+shift+4", default_binding: "ctrl+shift+4" },
      { id: "nonsense", current_binding: "a", default_binding: "a" },
      { id: "clipboard_panel", current_binding: "", default_binding: "super+v" },
    ]);
    expect(pairs.quick_screenshot.current).toBe("ctrl+shift+4");
    expect(pairs.video_record).toEqual({ current: "command+shift+5", usual: "command+shift+5" });
    expect(pairs.clipboard_panel).toEqual({ current: "", usual: "super+v" });
    expect("nonsense" in pairs).toBe(false);
    expect(Object.keys(captureKeyPairs("garbage"))).toHaveLength(11);
  });
});

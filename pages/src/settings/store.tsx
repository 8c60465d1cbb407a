// The settings as the Settings view holds them: loaded with get_app_settings, loaded again on every
// "settings-changed", and changed through `save`, which shows the new value at once and puts the
// old one back (with a notice) when the native side refuses it.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { commands, type AppSettings } from "../bridge/commands";
import { useCommand, useEvent } from "../bridge/hooks";
import { errorText } from "../app/text";
import { failureNotice, runChange } from "./logic";

export interface SettingsApi {
  settings: AppSettings;
  // The last "settings-changed" seen: its setting name and a counter, for views that reload more.
  changed: { setting: string; n: number };
  reload: () => Promise<void>;
  notify: (text: string) => void;
  save: (patch: Partial<AppSettings>, call: () => Promise<unknown>) => Promise<boolean>;
}

const Ctx = createContext<SettingsApi | null>(null);

export function useSettings(): SettingsApi {
  const api = useContext(Ctx);
  if (!api) throw new Error("A settings group was drawn outside the Settings view");
  return api;
}

export function SettingsProvider({
  children,
  notify,
}: {
  children: (state: { loaded: boolean; error: string | null }) => ReactNode;
  notify: (text: string) => void;
}) {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [changed, setChanged] = useState({ setting: "", n: 0 });
  const current = useRef<AppSettings | null>(null);
  // Values whose save has not answered yet: a read that lands meanwhile (one already on its way,
  // or one a "settings-changed" of another setting starts) must not show the old value again.
  const pending = useRef<Partial<AppSettings>>({});

  // Only the newest read is shown.
  const { data: answer, error: failure, reload: readAgain } = useCommand(() => commands.getAppSettings(), []);
  useEffect(() => {
    if (!answer) return;
    if (answer.status === "error") {
      setError(answer.error);
      return;
    }
    const shown = { ...answer.data, ...pending.current };
    current.current = shown;
    setSettings(shown);
    setError(null);
  }, [answer]);
  useEffect(() => {
    if (failure !== undefined) setError(errorText(failure));
  }, [failure]);
  const reload = useCallback(async () => {
    await readAgain();
  }, [readAgain]);

  useEvent("settings-changed", (p) => {
    const setting = p && typeof p.setting === "string" ? p.setting : "";
    setChanged((c) => ({ setting, n: c.n + 1 }));
    void reload();
  });

  const save = useCallback(
    async (patch: Partial<AppSettings>, call: () => Promise<unknown>) => {
      const before = current.current;
      pending.current = { ...pending.current, ...patch };
      if (before) {
        const next = { ...before, ...patch };
        current.current = next;
        setSettings(next);
      }
      const outcome = await runChange(call);
      const left = { ...pending.current };
      for (const k of Object.keys(patch) as (keyof AppSettings)[]) if (left[k] === patch[k]) delete left[k];
      pending.current = left;
      if (!outcome.ok) {
        if (before) {
          const back = { ...(current.current ?? before) };
          for (const k of Object.keys(patch) as (keyof AppSettings)[]) (back as Record<string, unknown>)[k] = before[k];
          current.current = back;
          setSettings(back);
        }
        notify(failureNotice(outcome.error));
      }
      await reload();
      return outcome.ok;
    },
    [notify, reload],
  );

  const api: SettingsApi | null = settings ? { settings, changed, reload, notify, save } : null;
  return <Ctx.Provider value={api}>{children({ loaded: settings !== null, error })}</Ctx.Provider>;
}

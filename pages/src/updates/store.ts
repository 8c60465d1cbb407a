// The page's one update store and its events, started once by the frame.
import { commands } from "../bridge/commands";
import { listen } from "../bridge/events";
import { invoke } from "../bridge/invoke";
import { errorText } from "../app/text";
import { UpdateStore } from "./logic";

export const updates = new UpdateStore();

// The check the user asks for runs through the update service ("plugin:updater|check"), which
// answers the window's update state or the check's error text.
export async function checkNow(): Promise<{ status: "ok"; data: unknown } | { status: "error"; error: string }> {
  try {
    return { status: "ok", data: await invoke<unknown>("plugin:updater|check", {}) };
  } catch (e) {
    return { status: "error", error: errorText(e) };
  }
}

// Subscribes to the update events; `open` brings the window's updates group forward.
export function startUpdatesListener(open: () => void): () => void {
  const unlisten: Array<() => Promise<void>> = [];
  let gone = false;
  const keep = (p: Promise<() => Promise<void>>) =>
    p
      .then((u) => (gone ? void u() : unlisten.push(u)))
      .catch((e: unknown) => console.error("Could not listen for updates:", e));
  keep(listen("update-state", (m) => updates.take(m.payload)));
  keep(listen("update-open", () => open()));
  keep(
    listen("check-for-updates", () => {
      open();
      void updates.check(checkNow);
    }),
  );
  commands
    .updateState()
    .then((s) => updates.take(s))
    .catch(() => {});
  return () => {
    gone = true;
    for (const u of unlisten) void u();
  };
}

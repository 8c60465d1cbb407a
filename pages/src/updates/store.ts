// The page's one update store and its events, started once by the frame.
import { commands } from "../bridge/commands";
import { listen } from "../bridge/events";
import { UpdateStore } from "./logic";

export const updates = new UpdateStore();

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
      void updates.check(() => commands.updateCheckNow());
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

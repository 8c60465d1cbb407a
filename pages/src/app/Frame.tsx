// The main window's frame: the sidebar with the views and the area that shows the chosen one.
// Each view is a component of its own; the views that have no page yet show their title.
import { useEffect, useState, type ReactNode } from "react";
import { commands } from "../bridge/commands";
import { ClipboardView } from "../clipboard/ClipboardView";
import { listen } from "../bridge/events";
import { FeedbackView, startFeedbackListener } from "../feedback/FeedbackView";
import { HelpView } from "../feedback/HelpView";
import { DictationView } from "../history/DictationView";
import { SettingsPrivacy } from "../usage/SettingsPrivacy";
import { ROUTES, resolveTarget } from "./routes";

function Home() {
  const [dataDir, setDataDir] = useState<string>("…");
  useEffect(() => {
    let live = true;
    commands
      .getAppDirPath()
      .then((r) => {
        if (live) setDataDir(r.status === "ok" ? r.data : r.error);
      })
      .catch((e: unknown) => {
        if (live) setDataDir(e instanceof Error ? e.message : String(e));
      });
    return () => {
      live = false;
    };
  }, []);
  return (
    <section>
      <h1>Home</h1>
      <p className="row">
        <span className="label">Data folder</span>
        <span id="app-dir" data-testid="app-dir">
          {dataDir}
        </span>
      </p>
    </section>
  );
}

function Placeholder({ title }: { title: string }) {
  return (
    <section>
      <h1>{title}</h1>
    </section>
  );
}

export const VIEWS: Record<string, (item: string | null) => ReactNode> = {
  home: () => <Home />,
  dictation: (item) => <DictationView item={item} />,
  clipboard: () => <ClipboardView />,
  feedback: () => <FeedbackView />,
  settings: () => <SettingsPrivacy />,
};

// Typing and the shortcuts start once the main pages are up, once per page load; a failure is only
// logged (the native side retries when the permission arrives).
let inputStarted = false;
function startInputOnce() {
  if (inputStarted) return;
  inputStarted = true;
  Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()])
    .then((results) => {
      for (const r of results) if (r.status === "error") console.error("Failed to initialize:", r.error);
    })
    .catch((e: unknown) => console.error("Failed to initialize:", e));
}

export function Frame() {
  const [route, setRoute] = useState("home");
  const [item, setItem] = useState<string | null>(null);

  useEffect(startInputOnce, []);
  useEffect(startFeedbackListener, []);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    let gone = false;
    listen<{ route?: unknown; item?: unknown }>("shell-go", (m) => {
      const to = resolveTarget(m.payload?.route, m.payload?.item);
      setRoute(to);
      setItem(to === "feedback" ? null : typeof m.payload?.item === "string" ? m.payload.item : null);
    })
      .then((u) => {
        if (gone) void u();
        else unlisten = u;
      })
      .catch((e: unknown) => console.error("Could not listen for navigation:", e));
    return () => {
      gone = true;
      void unlisten?.();
    };
  }, []);

  const current = ROUTES.find((r) => r.id === route) ?? ROUTES[0];
  const view = VIEWS[current.id];
  return (
    <div className="frame">
      <nav className="sidebar" aria-label="Views">
        <div className="brand">Pravik</div>
        {ROUTES.map((r) => (
          <button
            key={r.id}
            className={r.id === current.id ? "nav active" : "nav"}
            onClick={() => {
              setRoute(r.id);
              setItem(null);
            }}
          >
            {r.title}
          </button>
        ))}
      </nav>
      <main className="content">
        {current.id === "help" ? (
          <HelpView
            onFeedback={() => {
              setRoute("feedback");
              setItem(null);
            }}
          />
        ) : view ? (
          view(item)
        ) : (
          <Placeholder title={current.title} />
        )}
      </main>
    </div>
  );
}

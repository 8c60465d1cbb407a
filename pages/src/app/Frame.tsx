// The main window's frame: the sidebar with the views and the area that shows the chosen one.
// Each view is a component of its own; the views that have no page yet show their title.
import { useEffect, useState, type ReactNode } from "react";
import { commands } from "../bridge/commands";
import { ClipboardView } from "../clipboard/ClipboardView";
import { FeedbackView, startFeedbackListener } from "../feedback/FeedbackView";
import { HelpView } from "../feedback/HelpView";
import { HomeView } from "../home/HomeView";
import { ModelsView } from "../models/ModelsView";
import { VocabularyView } from "../vocabulary/VocabularyView";
import { DictationView } from "../history/DictationView";
import { RecordingsView } from "../library/RecordingsView";
import { ScreenshotsView } from "../library/ScreenshotsView";
import { SettingsView } from "../settings/SettingsView";
import { UpdateNotice } from "../updates/UpdatesGroup";
import { startUpdatesListener } from "../updates/store";
import { useEvent } from "../bridge/hooks";
import { SectionBoundary } from "./Boundary";
import { takeRescueNotices } from "./notices";
import { GO_EVENT, ROUTES, resolveRoute, resolveTarget } from "./routes";

// What a view that this version does not have yet says in its place.
const NOT_YET: Record<string, string> = {};

function Placeholder({ id, title }: { id: string; title: string }) {
  return (
    <section>
      <h1>{title}</h1>
      <p className="not-yet">{NOT_YET[id] ?? "This view is not available in this version of Pravik yet."}</p>
    </section>
  );
}

// Views whose style sheets draw in fixed light colours keep a light content area in the dark
// palette; every other view draws with the palette's variables (theme.css).
const LIGHT_ONLY_VIEWS = new Set(["dictation", "feedback", "help"]);

export const VIEWS: Record<string, (item: string | null) => ReactNode> = {
  home: () => <HomeView />,
  dictation: (item) => <DictationView item={item} />,
  recordings: (item) => <RecordingsView item={item} />,
  clipboard: () => <ClipboardView />,
  feedback: () => <FeedbackView />,
  settings: (item) => <SettingsView item={item} />,
  models: () => <ModelsView />,
  vocabulary: () => <VocabularyView />,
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
  useEffect(
    () =>
      startUpdatesListener(() => {
        setRoute("settings");
        setItem("updates");
      }),
    [],
  );

  // A damaged settings file or history rescued at this launch is said once, above every view.
  const [rescued, setRescued] = useState<string[]>([]);
  useEffect(() => {
    void takeRescueNotices().then(setRescued);
  }, []);

  useEffect(() => {
    const go = (e: Event) => {
      setRoute(resolveRoute((e as CustomEvent<unknown>).detail));
      setItem(null);
    };
    window.addEventListener(GO_EVENT, go);
    return () => window.removeEventListener(GO_EVENT, go);
  }, []);

  useEvent("shell-go", (p) => {
    const to = resolveTarget(p?.route, p?.item);
    setRoute(to);
    setItem(to === "feedback" ? null : typeof p?.item === "string" ? p.item : null);
  });

  const current = ROUTES.find((r) => r.id === route) ?? ROUTES[0];
  const view = VIEWS[current.id];
  return (
    <div className="frame">
      <nav className="sidebar" aria-label="Views">
        <div className="brand">Pravik</div>
        <UpdateNotice
          onOpen={() => {
            setRoute("settings");
            setItem("updates");
          }}
        />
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
      <main className={LIGHT_ONLY_VIEWS.has(current.id) ? "content light-only" : "content"}>
        {rescued.map((text) => (
          <div className="rescue-notice" role="status" key={text} data-testid="rescue-notice">
            <p>{text}</p>
            <button className="btn" onClick={() => setRescued((all) => all.filter((t) => t !== text))}>
              Close
            </button>
          </div>
        ))}
        <SectionBoundary name={current.title} reset={`${current.id}/${item ?? ""}`}>
        {current.id === "help" ? (
          <HelpView
            onFeedback={() => {
              setRoute("feedback");
              setItem(null);
            }}
            onShortcuts={() => {
              setRoute("settings");
              setItem("shortcuts");
            }}
          />
        ) : current.id === "screenshots" ? (
          <ScreenshotsView
            item={item}
            onOpenDictation={(id) => {
              setRoute("dictation");
              setItem(String(id));
            }}
          />
        ) : view ? (
          view(item)
        ) : (
          <Placeholder id={current.id} title={current.title} />
        )}
        </SectionBoundary>
      </main>
    </div>
  );
}

// The Settings view: the list of groups on the left, the chosen group's rows on the right, and a
// notice at the top when a change could not be saved.
import { useEffect, useState } from "react";
import { SectionBoundary } from "../app/Boundary";
import { SETTINGS_GROUPS, groupFor } from "./groups";
import { SettingsProvider } from "./store";
import "./settings.css";

export function SettingsView({ item }: { item: string | null }) {
  const [chosen, setChosen] = useState(() => groupFor(item));
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => setChosen(groupFor(item)), [item]);
  // A notice belongs to the group where it happened.
  useEffect(() => setNotice(null), [chosen]);
  useEffect(() => {
    if (!notice) return;
    const t = window.setTimeout(() => setNotice(null), 9000);
    return () => window.clearTimeout(t);
  }, [notice]);
  const group = SETTINGS_GROUPS.find((g) => g.id === chosen) ?? SETTINGS_GROUPS[0];
  return (
    <div className="st-view">
      <nav className="st-nav" aria-label="Settings groups">
        <h1 className="st-title">Settings</h1>
        {SETTINGS_GROUPS.map((g) => (
          <button
            key={g.id}
            data-group={g.id}
            className={g.id === group.id ? "st-nav-item active" : "st-nav-item"}
            aria-current={g.id === group.id ? "page" : undefined}
            onClick={() => setChosen(g.id)}
          >
            {g.title}
          </button>
        ))}
      </nav>
      <div className="st-page" data-page={group.id}>
        {notice && (
          <div className="st-notice" role="alert">
            <span>{notice}</span>
            <button className="btn flat" aria-label="Dismiss" onClick={() => setNotice(null)}>
              ✕
            </button>
          </div>
        )}
        <h2 className="st-page-title">{group.title}</h2>
        <SettingsProvider notify={setNotice}>
          {({ loaded, error }) =>
            error && !loaded ? (
              <div className="st-notice" role="alert">
                <span>The settings could not be read: {error}</span>
              </div>
            ) : !loaded ? (
              <p className="st-loading">Loading…</p>
            ) : (
              <SectionBoundary name={group.title} reset={group.id}>
                {group.render()}
              </SectionBoundary>
            )
          }
        </SettingsProvider>
      </div>
    </div>
  );
}

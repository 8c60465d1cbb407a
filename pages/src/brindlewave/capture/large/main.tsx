// The large screenshot view's page (window `story_large`): one story screenshot, as large as the
// window allows, with a close button; a click beside the picture closes too. The native side says
// which shot to show ("story-large-show", or the answer of `story_large_ready`) and when the view
// closed ("story-large-closed"), after which the page fades out.
import { Component, StrictMode, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "../../../bridge/commands";
import { useEventsReady } from "../../../bridge/hooks";
import { pictureUrl } from "../pictureUrl";
import "./large.css";

type Shot = { n: number; image: string };

function asShot(v: unknown): Shot | null {
  if (!v || typeof v !== "object") return null;
  const s = v as Partial<Shot>;
  return typeof s.n === "number" && typeof s.image === "string" ? { n: s.n, image: s.image } : null;
}

function closeView() {
  void commands.storyShowLarge(null);
}

function LargeView() {
  const [shot, setShot] = useState<Shot | null>(null);
  const [closing, setClosing] = useState(false);
  const [broken, setBroken] = useState(false);

  // The shot to show at start is asked once the page hears the later ones.
  useEventsReady(
    {
      "story-large-show": (p) => {
        const s = asShot(p);
        if (!s) return;
        setBroken(false);
        setClosing(false);
        setShot(s);
      },
      "story-large-closed": () => setClosing(true),
    },
    () =>
      void commands
        .storyLargeReady()
        .catch(() => null)
        .then((p) => {
          const s = asShot(p);
          if (s) setShot(s);
        }),
  );

  return (
    <div className={`lv${closing ? " closing" : ""}`} onClick={closeView}>
      {shot && (
        <div className="lv-frame" onClick={(e) => e.stopPropagation()}>
          {broken ? (
            <p className="lv-broken">Screenshot {shot.n} could not be shown.</p>
          ) : (
            <img
              key={shot.image}
              className="lv-picture"
              src={pictureUrl(shot.image)}
              alt={`Screenshot ${shot.n}`}
              onError={() => setBroken(true)}
            />
          )}
          <button className="lv-close" aria-label="Close" title="Close (Esc)" onClick={closeView}>
            <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden>
              <path d="M3 3l8 8M11 3l-8 8" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
            </svg>
          </button>
          <span className="lv-label">Screenshot {shot.n}</span>
        </div>
      )}
    </div>
  );
}

class Boundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("The large screenshot view hit a problem while drawing:", error);
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="lv" onClick={closeView}>
        <div className="lv-frame">
          <p className="lv-broken">The screenshot could not be shown.</p>
          <button className="lv-close" aria-label="Close" onClick={closeView}>
            ×
          </button>
        </div>
      </div>
    );
  }
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Boundary>
      <LargeView />
    </Boundary>
  </StrictMode>,
);

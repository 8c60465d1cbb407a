// The one page of every recording window: the window's label picks the view. Each view runs in a
// guard that, when the view fails, logs it, takes its way out, and draws again at the view's own
// next event.
import { Component, StrictMode, useState, type ComponentType, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "../../../bridge/commands";
import type { EventName } from "../../../bridge/events";
import { OnEvent } from "../../../bridge/hooks";
import { currentWindowLabel } from "../../../bridge/invoke";
import { startMainPage } from "../../../app/startup";
import { Bar } from "./Bar";
import { CardView } from "./CardView";
import { ChooserModel } from "./chooser";
import { ChooserView } from "./ChooserView";
import { Countdown } from "./Countdown";
import { InkView } from "./InkView";
import { Outline } from "./Outline";
import { StoryInkView } from "./StoryInkView";
import "./video.css";

interface View {
  view: ComponentType;
  // The event after which a failed view starts again, and whether this payload allows it.
  restartOn: EventName;
  restartWhen?: (payload: unknown) => boolean;
  wayOut?: () => void;
}

const CHOOSER = "video_chooser_";

// One chooser window per screen, named by the screen's number.
function Chooser() {
  const [model] = useState(
    () =>
      // The window is sized to its screen only as it shows: the page's size is read when needed.
      new ChooserModel(Number(currentWindowLabel().slice(CHOOSER.length)) || 0, {
        get width() {
          return window.innerWidth;
        },
        get height() {
          return window.innerHeight;
        },
      }),
  );
  return <ChooserView model={model} />;
}

const views: Record<string, View> = {
  video_chooser: { view: Chooser, restartOn: "video-chooser-open" },
  video_ink: { view: InkView, restartOn: "video-ink-mode" },
  // A marker page that fails puts the marker down, so the mouse is never left under a page that is not there.
  story_ink: {
    view: StoryInkView,
    restartOn: "story-marker",
    wayOut: () => void commands.storyMarkerTool("pointer").catch(() => undefined),
  },
  video_bar: {
    view: Bar,
    restartOn: "video-bar-state",
    restartWhen: (p) => !!p && typeof p === "object" && (p as { phase?: unknown }).phase === "recording",
    wayOut: () => void commands.videoBarAction("stop").catch(() => undefined),
  },
  video_countdown: { view: Countdown, restartOn: "video-countdown" },
  video_outline: { view: Outline, restartOn: "video-outline" },
  video_card: {
    view: CardView,
    restartOn: "video-card-open",
    wayOut: () => void commands.videoCardClose().catch(() => undefined),
  },
};

class Guard extends Component<{ spec: View; children: ReactNode }, { failed: boolean; round: number }> {
  state = { failed: false, round: 0 };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("A recording window hit a problem while drawing:", error);
    this.props.spec.wayOut?.();
  }
  private heard = (payload: unknown) => {
    const { restartWhen } = this.props.spec;
    if (this.state.failed && (!restartWhen || restartWhen(payload)))
      this.setState((s) => ({ failed: false, round: s.round + 1 }));
  };
  render() {
    return (
      <>
        <OnEvent event={this.props.spec.restartOn} handler={this.heard} />
        {this.state.failed ? null : <div key={this.state.round}>{this.props.children}</div>}
      </>
    );
  }
}

startMainPage();
const label = currentWindowLabel();
const viewName = label.startsWith(CHOOSER) ? "video_chooser" : label;
document.documentElement.setAttribute("data-video-view", viewName);
const spec = views[viewName];
const root = document.getElementById("root");
if (root && spec) {
  const View = spec.view;
  createRoot(root).render(
    <StrictMode>
      <Guard spec={spec}>
        <View />
      </Guard>
    </StrictMode>,
  );
}

// The one page of every recording window: the window's label picks the view. Each view runs in a
// guard that, when the view fails, logs it, takes its way out, and draws again at the view's own
// next event.
import { Component, StrictMode, type ComponentType, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "../../../bridge/commands";
import { listen } from "../../../bridge/events";
import { currentWindowLabel } from "../../../bridge/invoke";
import { startMainPage } from "../../../app/startup";
import { Bar } from "./Bar";
import { Countdown } from "./Countdown";
import { Outline } from "./Outline";
import "./video.css";

interface View {
  view: ComponentType;
  // The event after which a failed view starts again, and whether this payload allows it.
  restartOn: string;
  restartWhen?: (payload: unknown) => boolean;
  wayOut?: () => void;
}

// The chooser and ink views are added here beside these.
const views: Record<string, View> = {
  video_bar: {
    view: Bar,
    restartOn: "video-bar-state",
    restartWhen: (p) => !!p && typeof p === "object" && (p as { phase?: unknown }).phase === "recording",
    wayOut: () => void commands.videoBarAction("stop").catch(() => undefined),
  },
  video_countdown: { view: Countdown, restartOn: "video-countdown" },
  video_outline: { view: Outline, restartOn: "video-outline" },
};

class Guard extends Component<{ spec: View; children: ReactNode }, { failed: boolean; round: number }> {
  state = { failed: false, round: 0 };
  private unlisten: (() => Promise<void>) | null = null;
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("A recording window hit a problem while drawing:", error);
    this.props.spec.wayOut?.();
  }
  componentDidMount() {
    const { restartOn, restartWhen } = this.props.spec;
    listen<unknown>(restartOn, (m) => {
      if (this.state.failed && (!restartWhen || restartWhen(m.payload)))
        this.setState((s) => ({ failed: false, round: s.round + 1 }));
    })
      .then((u) => (this.unlisten = u))
      .catch(() => undefined);
  }
  componentWillUnmount() {
    void this.unlisten?.();
  }
  render() {
    return this.state.failed ? null : <div key={this.state.round}>{this.props.children}</div>;
  }
}

startMainPage();
const label = currentWindowLabel();
document.documentElement.setAttribute("data-video-view", label.startsWith("video_chooser_") ? "video_chooser" : label);
const spec = views[label];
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

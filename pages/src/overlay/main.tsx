// Entry of the recording pill's page: the theme, then the pill inside an invisible fault boundary
// that draws nothing when the pill fails and tries again at the next hide.
import { Component, StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "../bridge/commands";
import { listen } from "../bridge/events";
import { OnEvent } from "../bridge/hooks";
import { Pill } from "./Pill";
import "./pill.css";

const THEME_KEY = "vakro.theme";

function applyTheme(theme: unknown) {
  const t = theme === "light" || theme === "dark" ? theme : "system";
  if (t === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", t);
  try {
    localStorage.setItem(THEME_KEY, t);
  } catch {
    // Storage may be unavailable; the theme still applies.
  }
}

class Boundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("Dictation pill hit a problem while drawing:", error);
  }
  private hidden = () => {
    if (this.state.failed) this.setState({ failed: false });
  };
  render() {
    return (
      <>
        <OnEvent event="hide-overlay" handler={this.hidden} />
        {this.state.failed ? null : this.props.children}
      </>
    );
  }
}

let stored: string | null = null;
try {
  stored = localStorage.getItem(THEME_KEY);
} catch {
  stored = null;
}
applyTheme(stored);
commands
  .getAppSettings()
  .then((r) => {
    if (r.status === "ok") applyTheme(r.data.theme ?? "system");
  })
  .catch((e: unknown) => console.error("Failed to sync theme from settings:", e));
listen("theme-changed", (m) => applyTheme(m.payload)).catch(() => undefined);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Boundary>
        <Pill />
      </Boundary>
    </StrictMode>,
  );
}

// The main window's fault boundaries. The page boundary replaces a failed window with a card that
// offers to reload the page; a section boundary leaves its failed section out (with a short line in
// its place) and keeps the rest of the window, so a drawing fault never leaves a blank window.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  failed: boolean;
}

export class PageBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("The main window hit a problem while drawing:", error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="fault-card" role="alert">
        <h1>Something went wrong in this window</h1>
        <p>Pravik keeps running. Reloading the window usually puts it right; your settings and history are kept.</p>
        <button className="btn suggested" autoFocus onClick={() => window.location.reload()}>
          Reload the window
        </button>
      </div>
    );
  }
}

// `reset` changes when the section should be tried again (for example another view was chosen).
export class SectionBoundary extends Component<{ name: string; reset?: unknown; children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error(`Error rendering ${this.props.name}:`, error);
  }

  componentDidUpdate(before: { reset?: unknown }): void {
    if (this.state.failed && before.reset !== this.props.reset) this.setState({ failed: false });
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <p className="section-fault" role="status">
        This part of the window could not be shown. The rest works as usual.
      </p>
    );
  }
}

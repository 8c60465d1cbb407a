// Entry of the main window's page: the shared start-up steps, then the application frame inside
// the page's fault boundary, behind the set-up flow while the set-up is not done.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PageBoundary } from "./app/Boundary";
import { Frame } from "./app/Frame";
import { startMainPage } from "./app/startup";
import "./app/theme.css";
import "./app/frame.css";
import { SetupGate } from "./setup/SetupGate";

startMainPage();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PageBoundary>
        <SetupGate frame={<Frame />} />
      </PageBoundary>
    </StrictMode>,
  );
}

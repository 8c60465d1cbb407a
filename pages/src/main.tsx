// Entry of the main window's page: mounts the application frame, behind the set-up flow while the
// set-up is not done.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Frame } from "./app/Frame";
import "./app/frame.css";
import { SetupGate } from "./setup/SetupGate";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <SetupGate frame={<Frame />} />
    </StrictMode>,
  );
}

// Entry of the main window's page: mounts the application frame.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Frame } from "./app/Frame";
import "./app/frame.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Frame />
    </StrictMode>,
  );
}

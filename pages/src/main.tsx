console.info(`lark-gate: first script ${Date.now()}`);

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { DropZone } from "./DropZone";
import "./RulesDB";
import "./main.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <DropZone />
  </StrictMode>,
);

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./RulesDB";
import { SettingsPage } from "./SettingsPage";
import "./settings.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <SettingsPage />
  </StrictMode>,
);

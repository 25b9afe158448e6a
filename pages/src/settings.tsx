import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
// Opens the rules database first; a failure stops the page here and the window stays empty.
import "./RulesDB";
import { loadInstalledApps } from "./installedApps";
import { SettingsPage } from "./SettingsPage";
import "./settings.css";

// The palette lives under "dark"; set here too in case the document lacks the class.
document.documentElement.classList.add("dark");

// TODO(preferences): read "launchAtLogin" then "contentProtected" from "settings.json" here,
// before the applications, and hand them to SettingsPage for the General tab.

const installedApps = await loadInstalledApps();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <SettingsPage installedApps={installedApps} />
  </StrictMode>,
);

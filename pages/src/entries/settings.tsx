import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { SettingsPage } from "@/features/settings/SettingsPage";
import { openRulesDB } from "@/features/rules/RulesDB";
import { loadInstalledApps } from "@/lib/installedApps";
import { createPreferences, PreferenceFile, readPreferences } from "@/lib/preferences";
import { firstRunCardOpen, firstRunFile } from "@/features/welcome/firstRun";
import "./settings.css";

// The rules database first; a failure stops the page here and the window stays empty.
await openRulesDB();

// The preferences come before the applications; a failure here leaves the window empty.
const preferenceFile = new PreferenceFile();
const preferences = createPreferences(await readPreferences(preferenceFile), preferenceFile);
const welcome = firstRunFile();
const firstRun = { file: welcome, open: await firstRunCardOpen(welcome) };

const installedApps = await loadInstalledApps();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <SettingsPage installedApps={installedApps} preferences={preferences} firstRun={firstRun} />
  </StrictMode>,
);

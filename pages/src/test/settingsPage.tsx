// Starts the settings page, through its entry as the window does or as the component alone, into
// a fresh module graph (so the rules database is opened anew).
import { act, render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { vi } from "vitest";
import type { AppInfo } from "@/lib/installedApps";
import { settle } from "./fixtures";
import { channelBridge } from "./channelBridge";
import { apps, settingsSide } from "./rulesTable";

/** `install` puts the fake bridge in place; it runs before the page's modules load. */
export function loadSettingsPage<B>(install: () => B) {
  document.body.innerHTML = '<div id="root"></div>';
  const log = vi.spyOn(console, "log").mockImplementation(() => {});
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  const bridge = install();
  vi.resetModules();
  return { bridge, log, error, loading: import("@/entries/settings") };
}

// From the module graph the page was just loaded into.
export async function defaultPreferences() {
  const { createPreferences, DEFAULT_PREFERENCES, PreferenceFile } = await import("@/lib/preferences");
  return createPreferences(DEFAULT_PREFERENCES, new PreferenceFile());
}

/**
 * Renders SettingsPage over a fake bridge answering with `answer`, once its rules are loaded;
 * `bridge.message` sends what the native side emits to the page's channels.
 */
export async function renderSettingsPage(answer = settingsSide(), installedApps: AppInfo[] = apps) {
  const bridge = channelBridge(answer);
  vi.resetModules();
  const { SettingsPage } = await import("@/features/settings/SettingsPage");
  const user = userEvent.setup();
  render(<SettingsPage installedApps={installedApps} preferences={await defaultPreferences()} />);
  await act(settle);
  return { bridge, user };
}

// Starts the settings page through its entry, as the window does, into a fresh module graph.
import { vi } from "vitest";

/** `install` puts the fake bridge in place; it runs before the page's modules load. */
export function loadSettingsPage<B>(install: () => B) {
  document.body.innerHTML = '<div id="root"></div>';
  const log = vi.spyOn(console, "log").mockImplementation(() => {});
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  const bridge = install();
  vi.resetModules();
  return { bridge, log, error, loading: import("../settings") };
}

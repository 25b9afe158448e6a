import { invoke } from "@/lib/bridge";
import type { AppInfo } from "./commands";

/** One installed application, as get_installed_apps lists it. */
export type { AppInfo } from "./commands";

/** Never rejects: without the list the dialog simply offers no application. */
export async function loadInstalledApps(): Promise<AppInfo[]> {
  try {
    const apps = await invoke("get_installed_apps");
    // Not debugging: the console records the list the page was given, or why there is none.
    console.log("Installed apps:", apps);
    return apps;
  } catch (error) {
    console.error("Error getting installed apps:", error);
    return [];
  }
}

import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";

/**
 * Opens url with the system's `open`, in the given application when there is one. Never rejects:
 * a failure is only logged.
 */
export async function openLink(url: string, application?: string): Promise<void> {
  Logger.info(url + "," + (application ?? ""));
  // The application is one argument: names with spaces must reach `open` whole.
  const args = application ? ["-a", application, url] : [url];
  try {
    await invoke("shell_execute", { program: "open", args, options: {} });
  } catch (error) {
    Logger.error("Error while opening the URL " + url, error);
  }
}

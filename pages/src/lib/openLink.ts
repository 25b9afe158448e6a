import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";

/**
 * Opens url with the system's `open`, in the given application when there is one. Answers whether
 * it opened; never rejects: a failure to run `open` is logged.
 */
export async function openLink(url: string, application?: string): Promise<boolean> {
  Logger.info(url + "," + (application ?? ""));
  // The application is one argument: names with spaces must reach `open` whole.
  const args = application ? ["-a", application, url] : [url];
  try {
    const output = await invoke("shell_execute", { program: "open", args, options: {} });
    // The opener ends at once; a non-zero status is its refusal (no such application, ...), which
    // it already told the user about.
    return !(output && typeof output.code === "number" && output.code !== 0);
  } catch (error) {
    Logger.error("Error while opening the URL " + url, error);
    return false;
  }
}

import { invoke } from "@/lib/bridge";
import { errorText } from "@/lib/handler";
import { Logger } from "@/lib/logger";

/**
 * What a rule (or the picker) names instead of an application: Lark Gate itself carries these
 * out. A rule stores the name as it is shown; the native side knows the same words.
 */
export const COPY_LINK = "Copy link";

/** The targets offered above the applications, in the order shown. */
export const OWN_TARGETS: readonly string[] = [COPY_LINK];

export function isOwnTarget(application: string): boolean {
  return OWN_TARGETS.includes(application);
}

/**
 * Puts the link on the clipboard; the native side keeps it there and says so in a notification.
 * Answers why it could not (the native side has logged the link with the reason), or null. Never rejects.
 */
export async function copyLink(url: string): Promise<string | null> {
  try {
    await invoke("handler_copy_link", { url });
    return null;
  } catch (error) {
    const why = errorText(error);
    Logger.error(`Error while copying ${url}: ${why}`);
    return why;
  }
}

import { invoke } from "@/lib/bridge";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";

/**
 * What a rule (or the picker) names instead of an application: Lark Gate itself carries these
 * out. A rule stores the name as it is shown; the native side knows the same words.
 */
export const COPY_LINK = "Copy link";
/**
 * A web link in the form of the native application that has one (a Zoom meeting, a Spotify
 * track), opened by that application; mailto: and tel: by the desktop's handler for them.
 */
export const APP_LINK = "The application for this link";

/** The targets offered above the applications, in the order shown. */
export const OWN_TARGETS: readonly string[] = [APP_LINK, COPY_LINK];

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

/** A link in its application's own form, and the application that opens it. */
export interface AppLink {
  url: string;
  application: string;
  /** The table's entry that converted it. */
  by: string;
}

/**
 * The link in the form of its own application, when the desktop has that application (never Lark
 * Gate itself); else why not, which the caller logs as it sends the link elsewhere. Never rejects.
 */
export async function appLink(url: string): Promise<AppLink | { why: string }> {
  try {
    const answer: Partial<AppLink & { why: string }> | null = await invoke("handler_app_link", { url });
    if (typeof answer?.url === "string" && typeof answer.application === "string")
      return { url: answer.url, application: answer.application, by: answer.by ?? "" };
    return { why: typeof answer?.why === "string" ? answer.why : "the answer named no application" };
  } catch (error) {
    return { why: errorText(error) };
  }
}

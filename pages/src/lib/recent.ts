import { invoke } from "@/lib/bridge";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";

/** Why a link went where it went: a rule, the user's choice in the picker, or "Otherwise open with". */
export type RecentVia = "rule" | "picker" | "default";

/** One routed link, as the native side keeps it (newest first in every list). */
export interface RecentLink {
  /** When it was routed, Unix milliseconds. */
  at: number;
  /** The link as it arrived. */
  given: string;
  /** The link as it opened. */
  url: string;
  /** The application it came from; "" when unknown. */
  source: string;
  /** What opened it; "" for the desktop's default for such links. */
  target: string;
  via: RecentVia;
}

/** The event the native side sends every page when the list changes. */
export const RECENT_CHANGED = "recent-changed";

/** The source a link opened again from the list is said to come from. */
export const FROM_RECENT = "Recent links";

/**
 * Lists a link once its decision has been carried out (opened or copied). Never rejects: a link
 * that cannot be listed has opened all the same.
 */
export async function recordRouted(link: Omit<RecentLink, "at">): Promise<void> {
  try {
    await invoke("recent_record", {
      url: link.url,
      ...(link.given === link.url ? {} : { given: link.given }),
      ...(link.source ? { source: link.source } : {}),
      ...(link.target ? { target: link.target } : {}),
      via: link.via,
    });
  } catch (error) {
    Logger.error(`Error while listing ${link.url} among the recent links: ${errorText(error)}`);
  }
}

/** The recent links, newest first; none when they cannot be read (the reason is logged). */
export async function recentLinks(): Promise<RecentLink[]> {
  try {
    return (await invoke("recent_list")) ?? [];
  } catch (error) {
    Logger.error("Error while reading the recent links: " + errorText(error));
    return [];
  }
}

/** Offers the link in the picker again. Rejects with the reason when the picker cannot take it. */
export async function openAgain(link: RecentLink): Promise<void> {
  await invoke("handler_show_picker", {
    url: link.url,
    ...(link.given === link.url ? {} : { given: link.given }),
    from: FROM_RECENT,
  });
}

/** Control characters (line breaks, tabs, escapes) would break a one-line label. */
const CONTROLS = /[\p{Cc}\p{Zl}\p{Zp}]+/gu;

/**
 * A link shortened for a menu: host and path (no scheme, query or fragment), on one line, at most
 * `max` characters with an ellipsis. The text is shown as it is, never read as markup.
 */
export function shortLabel(url: string, max = 60): string {
  let text = url;
  try {
    const parsed = new URL(url);
    text = parsed.host
      ? parsed.host + (parsed.pathname === "/" ? "" : parsed.pathname)
      : parsed.href.slice(parsed.protocol.length);
  } catch {
    // Not a link the page can read: shown as it is.
  }
  // The path as the user would type it; a broken escape stays encoded.
  try {
    text = decodeURI(text);
  } catch {
    // kept encoded
  }
  text = text.replace(CONTROLS, " ").trim();
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max - 1).join("") + "…" : text;
}

/** Where a link went, in words: "Firefox", "Firefox (chosen in the picker)", "the default application". */
export function describeTarget(link: Pick<RecentLink, "target" | "via">): string {
  const target = link.target || "the default application";
  if (link.via === "picker") return `${target} (chosen in the picker)`;
  if (link.via === "default") return `${target} (no rule matched)`;
  return target;
}

import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";
import type { HandlerStatus, LinkApp } from "./commands";

export type { HandlerStatus, LinkApp } from "./commands";

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null;
const isNameOrNull = (value: unknown) => value === null || typeof value === "string";

// A page that shows or routes on a half-formed answer would act on nonsense; it refuses it instead.
function statusOf(command: string, answer: unknown): HandlerStatus {
  const names = isRecord(answer) ? answer.previousNames : undefined;
  if (
    !isRecord(answer) ||
    typeof answer.isDefault !== "boolean" ||
    !isRecord(names) ||
    !isNameOrNull(names.http) ||
    !isNameOrNull(names.https)
  )
    throw new TypeError(`${command} answered with no status: ${JSON.stringify(answer)}`);
  return answer as unknown as HandlerStatus;
}

export async function handlerStatus(): Promise<HandlerStatus> {
  return statusOf("handler_status", await invoke("handler_status"));
}

/** Rejects with the native error text when the desktop's defaults cannot be written. */
export async function setDefaultHandler(enabled: boolean): Promise<HandlerStatus> {
  return statusOf("handler_set_default", await invoke("handler_set_default", { enabled }));
}

/**
 * The applications in the native side's order. Only the first of two entries with the same name
 * is kept: `open -a NAME` could not tell them apart anyway.
 */
export async function handlerApps(): Promise<LinkApp[]> {
  const answer = await invoke("handler_apps");
  if (!Array.isArray(answer)) throw new TypeError(`handler_apps answered with no list: ${JSON.stringify(answer)}`);
  const apps = new Map<string, LinkApp>();
  for (const entry of answer as unknown[]) {
    // An entry without a name could not be passed to the opener.
    if (!isRecord(entry) || typeof entry.id !== "string" || typeof entry.name !== "string" || entry.name === "")
      continue;
    if (apps.has(entry.name)) continue;
    // Only an inline image: the page loads nothing from elsewhere for an icon.
    const icon = typeof entry.icon === "string" && entry.icon.startsWith("data:image/") ? entry.icon : null;
    const privateWindow =
      typeof entry.privateWindow === "string" && entry.privateWindow !== "" ? entry.privateWindow : null;
    apps.set(entry.name, { id: entry.id, name: entry.name, icon, ...(privateWindow ? { privateWindow } : {}) });
  }
  return [...apps.values()];
}

/**
 * handlerApps for a page that only shows the list: none when it cannot be read (the reason is
 * logged), like the other lists the pages load. Never rejects.
 */
export async function loadLinkApps(): Promise<LinkApp[]> {
  try {
    return await handlerApps();
  } catch (error) {
    Logger.error("Error while listing the applications that open links", error);
    return [];
  }
}

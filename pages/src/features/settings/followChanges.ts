import { listen } from "@/lib/events";
import { Logger } from "@/lib/logger";

/** Sent by the native side after any client writes the rules database (this page, the picker, the sqlite3 shell). */
export const RULES_CHANGED = "rules-changed";
/** Sent once the list of installed applications is current again after desktop entries changed. */
export const APPS_CHANGED = "apps-changed";

export interface Followers {
  rules: () => void;
  apps: () => void;
}

/**
 * Has the native side call `rules` and `apps` on changes for the rest of the page's life (it
 * forgets the listeners with the window). Resolves once both listen, so a read started then misses
 * no change; a listener that cannot be had is logged and the page goes on without it.
 */
export async function followChanges({ rules, apps }: Followers): Promise<void> {
  const follow = (event: string, handler: () => void) =>
    listen(event, handler).catch((error: unknown) => {
      Logger.error(`Error while listening for ${event}`, error);
    });
  await Promise.all([follow(RULES_CHANGED, rules), follow(APPS_CHANGED, apps)]);
}

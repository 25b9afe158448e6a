import { Channel, invoke } from "@/lib/bridge";
import type { MenuClick, MenuEntry, MenuHandle } from "@/lib/commands";
import { errorText } from "@/lib/errors";
import { listen } from "@/lib/events";
import { Logger } from "@/lib/logger";
import { openAgain, RECENT_CHANGED, type RecentLink, recentLinks, shortLabel } from "@/lib/recent";

/** What the native side answers for a created menu item, menu or tray icon. */
export type Handle = [rid: number, id: string];

/**
 * Runs action once per message on channel. Each click starts its own task at once; clicks are not
 * queued behind each other, and a failed action surfaces as an unhandled rejection.
 */
function onEachMessage(channel: Channel, action: () => Promise<unknown>): void {
  channel.onmessage = () => {
    void action();
  };
}

// The tray's Hide/Show entry, once made: hiding the zone from elsewhere names it "Show" too.
let visibilityItem: number | undefined;

async function toggleVisibility(itemRid: number): Promise<void> {
  const visible = await invoke("window_is_visible", { label: "main" });
  void invoke(visible ? "window_hide" : "window_show", { label: "main" });
  void invoke("menu_set_text", { rid: itemRid, kind: "MenuItem", text: visible ? "Show" : "Hide" });
}

/** Hides the zone; the tray's entry then offers to show it again. */
export async function hideZone(): Promise<void> {
  await invoke("window_hide", { label: "main" });
  if (visibilityItem !== undefined)
    await invoke("menu_set_text", { rid: visibilityItem, kind: "MenuItem", text: "Show" });
}

export async function openSettings(): Promise<void> {
  const labels = await invoke("window_list");
  if (labels.includes("settings")) {
    await invoke("window_set_focus", { label: "settings" });
    return;
  }
  const options = {
    label: "settings",
    url: "settings.html",
    width: 800,
    height: 600,
    title: "Lark Gate - Settings",
    center: true,
  };
  invoke("window_create", { options }).catch(() => {});
}

export function quit(): Promise<unknown> {
  return invoke("process_exit", { code: 0 });
}

/** How many of the recent links the tray's submenu lists, newest first. */
export const RECENT_IN_MENU = 10;

const NO_RECENT: MenuEntry = { id: "recent-none", text: "No links yet", enabled: false };

/**
 * Keeps the tray's "Recent links" submenu in step with the list: filled now and again on each
 * change, one refill after the other. Choosing an entry offers its link in the picker. Never rejects.
 */
export async function followRecentLinks(menuRid: number): Promise<void> {
  let submenu: MenuHandle | null;
  try {
    submenu = await invoke("menu_get", { rid: menuRid, kind: "Menu", id: "recent" });
  } catch (error) {
    Logger.error("Error while finding the tray's recent links: " + errorText(error));
    return;
  }
  if (!submenu) return;
  const [rid] = submenu;
  // Entries of a refill have ids of their own: a click on one an earlier refill showed finds nothing.
  let links = new Map<string, RecentLink>();
  let refills = 0;
  const clicks = new Channel<MenuClick>();
  clicks.onmessage = ({ id }) => {
    const link = links.get(id);
    if (link)
      openAgain(link).catch((error: unknown) =>
        Logger.error(`Error while offering ${link.url} again: ${errorText(error)}`),
      );
  };
  const refill = async () => {
    const latest = (await recentLinks()).slice(0, RECENT_IN_MENU);
    const round = ++refills;
    const next = new Map(latest.map((link, i) => [`recent-${round}-${i}`, link]));
    for (const item of await invoke("menu_items", { rid, kind: "Submenu" })) {
      await invoke("menu_remove", { rid, kind: "Submenu", item });
      await invoke("resource_close", { rid: item[0] });
    }
    const items: MenuEntry[] = [...next].map(([id, link]) => ({ id, text: shortLabel(link.url), handler: clicks }));
    await invoke("menu_append", { rid, kind: "Submenu", items: items.length ? items : [NO_RECENT] });
    links = next;
  };
  let queue = Promise.resolve();
  const follow = () => {
    queue = queue
      .then(refill)
      .catch((error: unknown) => Logger.error("Error while listing the recent links in the tray: " + errorText(error)));
    return queue;
  };
  try {
    await listen(RECENT_CHANGED, () => void follow());
  } catch (error) {
    Logger.error("Error while following the recent links", error);
  }
  await follow();
}

/**
 * Creates the tray icon with its menu, one step after the other; the first failure rejects and
 * nothing after it is sent. Resolves with the tray's handle.
 */
export async function createTray(): Promise<Handle> {
  const visibilityClicks = new Channel();
  const [visibilityRid] = await invoke("menu_create", {
    kind: "MenuItem",
    options: { id: "visibility", text: "Hide" },
    handler: visibilityClicks,
  });
  // Clicks that came before this are held by the channel until a handler is set.
  onEachMessage(visibilityClicks, () => toggleVisibility(visibilityRid));
  visibilityItem = visibilityRid;

  const [separatorRid] = await invoke("menu_create", {
    kind: "Predefined",
    options: { text: "separator-text", item: "Separator" },
    handler: new Channel(),
  });

  const settingsClicks = new Channel();
  onEachMessage(settingsClicks, openSettings);
  const quitClicks = new Channel();
  onEachMessage(quitClicks, quit);
  const [menuRid] = await invoke("menu_create", {
    kind: "Menu",
    options: {
      items: [
        [visibilityRid, "MenuItem"],
        { id: "settings", text: "Settings", handler: settingsClicks },
        { id: "recent", text: "Recent links", items: [NO_RECENT] },
        [separatorRid, "Predefined"],
        { id: "quit", text: "Quit", handler: quitClicks },
      ],
    },
    handler: new Channel(),
  });

  const icon = await invoke("app_default_window_icon");
  const tray = await invoke("tray_create", {
    options: { id: "tray-icon", menu: [menuRid, "Menu"], icon: icon ?? null, iconAsTemplate: true },
    handler: new Channel(),
  });
  void followRecentLinks(menuRid);
  return tray;
}

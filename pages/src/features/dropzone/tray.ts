import { Channel, invoke } from "@/lib/bridge";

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
        [separatorRid, "Predefined"],
        { id: "quit", text: "Quit", handler: quitClicks },
      ],
    },
    handler: new Channel(),
  });

  const icon = await invoke("app_default_window_icon");
  return invoke("tray_create", {
    options: { id: "tray-icon", menu: [menuRid, "Menu"], icon: icon ?? null, iconAsTemplate: true },
    handler: new Channel(),
  });
}

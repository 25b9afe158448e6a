import { Channel, invoke } from "@/lib/bridge";
import { hideZone, openSettings, quit } from "./tray";

const entries: [id: string, text: string, action: () => Promise<unknown>][] = [
  ["zone-settings", "Settings", openSettings],
  ["zone-hide", "Hide", hideZone],
  ["zone-quit", "Quit", quit],
];

// Made on the first right-click, not at start: most sessions never ask for it.
let made: Promise<number> | undefined;

async function makeMenu(): Promise<number> {
  const items = entries.map(([id, text, action]) => {
    const clicks = new Channel();
    clicks.onmessage = () => {
      void action();
    };
    return { id, text, handler: clicks };
  });
  const [rid] = await invoke("menu_create", { kind: "Menu", options: { items }, handler: new Channel() });
  return rid;
}

/** Pops the zone's menu (Settings, Hide, Quit) up at the pointer. Rejects when it cannot. */
export async function popUpZoneMenu(): Promise<void> {
  made ??= makeMenu();
  let rid: number;
  try {
    rid = await made;
  } catch (error) {
    // The next right-click tries again.
    made = undefined;
    throw error;
  }
  await invoke("menu_popup", { rid, kind: "Menu" });
}

import { describe, expect, it, vi } from "vitest";
import type { RecentLink } from "@/lib/recent";
import { channelBridge } from "@/test/channelBridge";
import { settle } from "@/test/fixtures";

const link = (n: number): RecentLink => ({
  at: n,
  given: `https://n${n}.example/given`,
  url: `https://n${n}.example/page_${n}`,
  source: "",
  target: "Firefox",
  via: "rule",
});

const SUBMENU = 40;

/** A native side with a submenu that holds what the page appended, and a list it answers. */
function nativeMenu(initial: RecentLink[]) {
  let listed = initial;
  let items: [number, string][] = [];
  let next = 100;
  const appended: unknown[][] = [];
  const bridge = channelBridge((cmd, args) => {
    switch (cmd) {
      case "menu_get":
        return [SUBMENU, "Submenu"];
      case "recent_list":
        return listed;
      case "menu_items":
        return items;
      case "menu_remove":
        items = items.filter(([rid]) => rid !== (args.item as [number])[0]);
        return null;
      case "menu_append":
        appended.push(args.items as unknown[]);
        items = (args.items as unknown[]).map(() => [next++, "MenuItem"]);
        return null;
      case "event_listen":
        return 1;
      default:
        return null;
    }
  });
  return { bridge, appended, relist: (links: RecentLink[]) => (listed = links) };
}

describe("the tray's recent links", () => {
  it("lists the newest ten by their short labels, offers a chosen one in the picker, and follows changes", async () => {
    vi.resetModules();
    const { bridge, appended, relist } = nativeMenu(Array.from({ length: 12 }, (_, i) => link(12 - i)));
    const { followRecentLinks } = await import("./tray");
    await followRecentLinks(3);
    const shown = appended.at(-1) as { id: string; text: string; handler: string }[];
    expect(shown.map(({ text }) => text)).toEqual(
      Array.from({ length: 10 }, (_, i) => `n${12 - i}.example/page_${12 - i}`),
    );

    bridge.message(shown[1].handler, { id: shown[1].id });
    await settle();
    expect(
      bridge
        .commands()
        .filter(({ cmd }) => cmd === "handler_show_picker")
        .map(({ args }) => args),
    ).toEqual([{ url: link(11).url, given: link(11).given, from: "Recent links" }]);

    // A change: the old entries go (their handles closed), the new list comes; the list emptied says so.
    relist([]);
    const listener = bridge.commands().find(({ cmd }) => cmd === "event_listen")!;
    expect(listener.args.event).toBe("recent-changed");
    bridge.message(listener.args.handler, { event: "recent-changed", id: 1, payload: null });
    await settle();
    expect(bridge.commands().filter(({ cmd }) => cmd === "menu_remove")).toHaveLength(10);
    expect(bridge.commands().filter(({ cmd }) => cmd === "resource_close")).toHaveLength(10);
    expect(appended.at(-1)).toEqual([{ id: "recent-none", text: "No links yet", enabled: false }]);

    // A click on an entry of the list before does nothing.
    bridge.message(shown[2].handler, { id: shown[2].id });
    await settle();
    expect(bridge.commands().filter(({ cmd }) => cmd === "handler_show_picker")).toHaveLength(1);
  });
});

import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { channelBridge, deferred, settle, unhandledRejections } from "./test/channelBridge";
import { configDir, handles, nativeSide } from "./test/nativeSide";

type Args = Record<string, unknown>;

const anyChannel = expect.stringMatching(/^__CHANNEL__:\d+$/);

// What the page sends while it starts, up to and including the tray.
const creation = (icon: number | null) => [
  { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } },
  { cmd: "menu_create", args: { kind: "MenuItem", options: { id: "visibility", text: "Hide" }, handler: anyChannel } },
  {
    cmd: "menu_create",
    args: { kind: "Predefined", options: { text: "separator-text", item: "Separator" }, handler: anyChannel },
  },
  {
    cmd: "menu_create",
    args: {
      kind: "Menu",
      options: {
        items: [
          [handles.visibility[0], "MenuItem"],
          { id: "settings", text: "Settings", handler: anyChannel },
          [handles.separator[0], "Predefined"],
          { id: "quit", text: "Quit", handler: anyChannel },
        ],
      },
      handler: anyChannel,
    },
  },
  { cmd: "app_default_window_icon", args: {} },
  {
    cmd: "tray_create",
    args: { options: { id: "tray-icon", menu: [handles.menu[0], "Menu"], icon, iconAsTemplate: true }, handler: anyChannel },
  },
];

const zones = () => document.querySelectorAll("#root > [data-drag-region]");

// The entry starts the page once per module graph, so every test loads a fresh one.
function loadPage(answer: (cmd: string, args: Args) => unknown = nativeSide()) {
  document.body.innerHTML = '<div id="root"></div>';
  vi.spyOn(console, "info").mockImplementation(() => {});
  const log = vi.spyOn(console, "log").mockImplementation(() => {});
  const bridge = channelBridge(answer);
  vi.resetModules();
  return { bridge, log, loading: import("./main") };
}

describe("page start", () => {
  it.each([
    { name: "the default window icon", icon: handles.icon },
    { name: "no icon", icon: null },
  ])("builds the tray step by step with $name, then mounts the zone and logs the config dir", async ({ icon }) => {
    const { bridge, log, loading } = loadPage(nativeSide({ app_default_window_icon: () => icon }));
    await act(() => loading);
    await settle();

    expect(bridge.commands()).toEqual([...creation(icon), { cmd: "path_resolve_directory", args: { directory: 13 } }]);
    expect(bridge.logs()).toEqual([[3, configDir]]);
    // Once per page load, although StrictMode mounts the zone twice.
    expect(log).toHaveBeenCalledExactlyOnceWith(handles.tray);
    expect(zones()).toHaveLength(1);

    // The four entries, the menu and the tray each get a channel of their own.
    const handlers = JSON.stringify(bridge.commands()).match(/__CHANNEL__:\d+/g);
    expect(new Set(handlers).size).toBe(6);
  });

  it("renders the zone only once tray_create has answered", async () => {
    const tray = deferred();
    const { bridge, loading } = loadPage(nativeSide({ tray_create: () => tray.promise }));
    await vi.waitFor(() => expect(bridge.commands().at(-1)?.cmd).toBe("tray_create"));
    await settle();
    expect(document.getElementById("root")).toBeEmptyDOMElement();
    expect(bridge.commands()).toHaveLength(creation(null).length);

    tray.resolve(handles.tray);
    await act(() => loading);
    expect(zones()).toHaveLength(1);
  });

  const failure = "native failure";
  it.each([
    { step: "the visibility item", fails: (cmd: string, args: Args) => cmd === "menu_create" && args.kind === "MenuItem" },
    { step: "the separator", fails: (cmd: string, args: Args) => cmd === "menu_create" && args.kind === "Predefined" },
    { step: "the menu", fails: (cmd: string, args: Args) => cmd === "menu_create" && args.kind === "Menu" },
    { step: "the icon query", fails: (cmd: string) => cmd === "app_default_window_icon" },
    { step: "the tray", fails: (cmd: string) => cmd === "tray_create" },
  ])("stops where $step fails: nothing after it, no zone, nothing logged", async ({ fails }) => {
    const working = nativeSide();
    const { bridge, log, loading } = loadPage((cmd, args) => {
      if (fails(cmd, args)) throw failure;
      return working(cmd, args);
    });
    await expect(loading).rejects.toBe(failure);
    await settle();

    const failed = bridge.commands().findIndex(({ cmd, args }) => fails(cmd, args));
    expect(failed).toBeGreaterThan(0);
    expect(bridge.commands()).toEqual(creation(handles.icon).slice(0, failed + 1));
    expect(bridge.logs()).toEqual([]);
    expect(log).not.toHaveBeenCalled();
    expect(document.getElementById("root")).toBeEmptyDOMElement();
  });

  it("logs nothing, and still mounts, when the config dir cannot be resolved", async () => {
    const unhandled = unhandledRejections();
    const { bridge, log, loading } = loadPage(
      nativeSide({
        path_resolve_directory: () => {
          throw "no home directory";
        },
      }),
    );
    await act(() => loading);
    await settle();
    expect(bridge.commands().at(-1)).toEqual({ cmd: "path_resolve_directory", args: { directory: 13 } });
    expect(bridge.logs()).toEqual([]);
    expect(unhandled).toEqual([]);
    expect(log).toHaveBeenCalledExactlyOnceWith(handles.tray);
    expect(zones()).toHaveLength(1);
  });
});

describe("tray menu", () => {
  /** A started page; `click` sends one click message to an entry, `sent` lists what followed. */
  async function startedPage(overrides: Parameters<typeof nativeSide>[0] = {}) {
    const { bridge, loading } = loadPage(nativeSide(overrides));
    await act(() => loading);
    await settle();
    const started = bridge.commands().length;
    const [item, separator, menu] = bridge.commands().filter(({ cmd }) => cmd === "menu_create");
    const tray = bridge.commands().find(({ cmd }) => cmd === "tray_create")!;
    const items = (menu.args.options as { items: [unknown, { handler: string }, unknown, { handler: string }] }).items;
    const channels = {
      visibility: item.args.handler,
      settings: items[1].handler,
      quit: items[3].handler,
      separator: separator.args.handler,
      menu: menu.args.handler,
      tray: tray.args.handler,
    };
    return {
      bridge,
      click: (entry: keyof typeof channels) => bridge.message(channels[entry], { id: entry }),
      sent: () => bridge.commands().slice(started),
    };
  }

  const hide = [
    { cmd: "window_is_visible", args: { label: "main" } },
    { cmd: "window_hide", args: { label: "main" } },
    { cmd: "menu_set_text", args: { rid: handles.visibility[0], kind: "MenuItem", text: "Show" } },
  ];
  const show = [
    { cmd: "window_is_visible", args: { label: "main" } },
    { cmd: "window_show", args: { label: "main" } },
    { cmd: "menu_set_text", args: { rid: handles.visibility[0], kind: "MenuItem", text: "Hide" } },
  ];

  describe("visibility", () => {
    it("alternates Hide and Show, click by click", async () => {
      const page = await startedPage();
      page.click("visibility");
      await settle();
      expect(page.sent()).toEqual(hide);
      page.click("visibility");
      await settle();
      page.click("visibility");
      await settle();
      expect(page.sent()).toEqual([...hide, ...show, ...hide]);
    });

    it("runs quick clicks side by side: both may see the same visibility", async () => {
      const page = await startedPage();
      page.click("visibility");
      page.click("visibility");
      await settle();
      expect(page.sent()).toEqual([hide[0], hide[0], hide[1], hide[2], hide[1], hide[2]]);
    });

    it("asks the window every time instead of trusting the item's text", async () => {
      const page = await startedPage({ window_is_visible: () => false });
      page.click("visibility");
      await settle();
      expect(page.sent()).toEqual(show);
    });

    it("changes the text without waiting for the window to hide", async () => {
      const page = await startedPage({ window_hide: () => new Promise(() => {}) });
      page.click("visibility");
      await settle();
      expect(page.sent()).toEqual(hide);
    });

    it("ends the action when the visibility query fails, lets the failure surface, and runs the next click", async () => {
      const unhandled = unhandledRejections();
      let queries = 0;
      const page = await startedPage({
        window_is_visible: () => {
          if (++queries === 1) throw "no window main";
          return true;
        },
      });
      page.click("visibility");
      await settle();
      expect(page.sent()).toEqual([hide[0]]);
      expect(unhandled).toEqual(["no window main"]);

      page.click("visibility");
      await settle();
      expect(page.sent()).toEqual([hide[0], ...hide]);
    });
  });

  describe("settings", () => {
    const list = { cmd: "window_list", args: {} };
    const focus = { cmd: "window_set_focus", args: { label: "settings" } };
    const create = {
      cmd: "window_create",
      args: {
        options: {
          label: "settings",
          url: "settings.html",
          width: 800,
          height: 600,
          title: "Lark Gate - Settings",
          center: true,
        },
      },
    };

    it.each([
      { name: "focuses an open settings window", windows: ["main", "settings"], then: focus },
      { name: "opens the settings window when there is none", windows: ["main"], then: create },
      { name: "does not take a similar label for the settings window", windows: ["main", "settings-old"], then: create },
    ])("$name", async ({ windows, then }) => {
      const page = await startedPage({ window_list: () => windows });
      page.click("settings");
      await settle();
      expect(page.sent()).toEqual([list, then]);
    });

    it("ignores a failure to open the window, and keeps handling clicks", async () => {
      const unhandled = unhandledRejections();
      const page = await startedPage({
        window_create: () => {
          throw "window creation failed";
        },
      });
      page.click("settings");
      page.click("settings");
      await settle();
      // Both clicks find no window; the second creation fails (label taken) and is ignored.
      expect(page.sent()).toEqual([list, list, create, create]);
      expect(unhandled).toEqual([]);
    });

    it("lets a failed window listing surface and sends nothing else", async () => {
      const unhandled = unhandledRejections();
      const page = await startedPage({
        window_list: () => {
          throw "listing failed";
        },
      });
      page.click("settings");
      await settle();
      expect(page.sent()).toEqual([list]);
      expect(unhandled).toEqual(["listing failed"]);
    });

    it("does not hold the next click back while focusing is pending", async () => {
      const focused = deferred();
      const page = await startedPage({ window_list: () => ["main", "settings"], window_set_focus: () => focused.promise });
      page.click("settings");
      page.click("settings");
      await settle();
      expect(page.sent()).toEqual([list, list, focus, focus]);
      focused.resolve(null);
    });
  });

  it("quits through process_exit with code 0", async () => {
    const page = await startedPage({ process_exit: () => new Promise(() => {}) });
    page.click("quit");
    await settle();
    expect(page.sent()).toEqual([{ cmd: "process_exit", args: { code: 0 } }]);
  });

  it("does nothing for messages on the separator's, the menu's and the tray's own channels", async () => {
    const page = await startedPage();
    page.click("separator");
    page.click("menu");
    page.click("tray");
    await settle();
    expect(page.sent()).toEqual([]);
    expect(page.bridge.logs()).toEqual([[3, configDir]]);
  });
});

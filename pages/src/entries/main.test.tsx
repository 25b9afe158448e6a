import { act } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { channelBridge, deferred, unhandledRejections } from "@/test/channelBridge";
import { settle } from "@/test/fixtures";
import { fireEvent } from "@testing-library/react";
import { configDir, decision, handles, nativeSide } from "@/test/nativeSide";

type Args = Record<string, unknown>;

const anyChannel = expect.stringMatching(/^__CHANNEL__:\d+$/);
// How the drop zone asks for the Settings window, wherever it opens it.
const createSettings = {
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

// What the page sends while it starts, up to and including the tray.
const creation = (icon: number | null) => [
  { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } },
  { cmd: "event_listen", args: { event: "open-url", handler: anyChannel } },
  { cmd: "handler_ready", args: {} },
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
          { id: "recent", text: "Recent links", items: [{ id: "recent-none", text: "No links yet", enabled: false }] },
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
    args: {
      options: { id: "tray-icon", menu: [handles.menu[0], "Menu"], icon, iconAsTemplate: true },
      handler: anyChannel,
    },
  },
  // Its "Recent links" submenu, filled once found (this native side has none to give).
  { cmd: "menu_get", args: { rid: handles.menu[0], kind: "Menu", id: "recent" } },
];

// After the zone is up: is this the very first start?
const firstStartCheck = [
  { cmd: "store_load", args: { path: "first-run.json" } },
  { cmd: "store_get", args: { rid: handles.firstRun, key: "card" } },
];

// Each test's page is unmounted after it, so that no timer of a zone outlives its test (a drop's
// "dropped" look ending after the environment is gone).
const roots = vi.hoisted(() => [] as { unmount(): void }[]);
vi.mock("react-dom/client", async (importOriginal) => {
  const actual = await importOriginal<typeof import("react-dom/client")>();
  return {
    ...actual,
    createRoot: (...args: Parameters<typeof actual.createRoot>) => {
      const root = actual.createRoot(...args);
      roots.push(root);
      return root;
    },
  };
});
afterEach(() => {
  for (const root of roots.splice(0)) act(() => root.unmount());
});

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

    expect(bridge.commands()).toEqual([
      ...creation(icon),
      { cmd: "path_resolve_directory", args: { directory: 13 } },
      ...firstStartCheck,
    ]);
    expect(bridge.logs()).toEqual([[3, configDir]]);
    // Once per page load, although StrictMode mounts the zone twice.
    expect(log).toHaveBeenCalledExactlyOnceWith(handles.tray);
    expect(zones()).toHaveLength(1);

    // The links listener, the four entries, the menu and the tray each get a channel of their own.
    const handlers = JSON.stringify(bridge.commands()).match(/__CHANNEL__:\d+/g);
    expect(new Set(handlers).size).toBe(7);
  });

  it("renders the zone only once tray_create has answered", async () => {
    const tray = deferred();
    const { bridge, loading } = loadPage(nativeSide({ tray_create: () => tray.promise }));
    await vi.waitFor(() => expect(bridge.commands().at(-1)?.cmd).toBe("tray_create"));
    await settle();
    expect(document.getElementById("root")).toBeEmptyDOMElement();
    // Up to the tray; its recent links come after it.
    expect(bridge.commands()).toHaveLength(creation(null).length - 1);

    tray.resolve(handles.tray);
    await act(() => loading);
    expect(zones()).toHaveLength(1);
  });

  const failure = "native failure";
  it.each([
    {
      step: "the visibility item",
      fails: (cmd: string, args: Args) => cmd === "menu_create" && args.kind === "MenuItem",
    },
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

  it("stops when the rules database cannot be opened: nothing after it, no zone, nothing logged", async () => {
    const working = nativeSide();
    const { bridge, log, loading } = loadPage((cmd, args) => {
      if (cmd === "db_load") throw failure;
      return working(cmd, args);
    });
    await expect(loading).rejects.toBe(failure);
    await settle();
    expect(bridge.calls).toEqual([creation(null)[0]]);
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
    expect(bridge.commands().slice(-3)).toEqual([
      { cmd: "path_resolve_directory", args: { directory: 13 } },
      ...firstStartCheck,
    ]);
    expect(bridge.logs()).toEqual([]);
    expect(unhandled).toEqual([]);
    expect(log).toHaveBeenCalledExactlyOnceWith(handles.tray);
    expect(zones()).toHaveLength(1);
  });
});

describe("the very first start", () => {
  const settingsWindow = createSettings;
  const remember = [
    { cmd: "store_set", args: { rid: handles.firstRun, key: "card", value: "open" } },
    { cmd: "store_save", args: { rid: handles.firstRun } },
  ];

  it.each([
    {
      name: "no mark yet: remembers it first, then opens Settings",
      stored: [null, false],
      after: [...remember, { cmd: "window_list", args: {} }, settingsWindow],
    },
    { name: "the card left open", stored: ["open", true], after: [] },
    { name: "the card dismissed", stored: ["dismissed", true], after: [] },
    // A hand-edited value is not a first start: nothing is opened or rewritten.
    { name: "a value of another kind", stored: [false, true], after: [] },
  ])("$name", async ({ stored, after }) => {
    const { bridge, loading } = loadPage(
      nativeSide({ store_get: ({ rid }) => (rid === handles.firstRun ? stored : [null, false]) }),
    );
    await act(() => loading);
    await settle();
    const commands = bridge.commands();
    const checked = commands.findIndex(({ cmd, args }) => cmd === "store_get" && args.rid === handles.firstRun);
    expect(checked).toBeGreaterThan(commands.findIndex(({ cmd }) => cmd === "tray_create"));
    expect(commands.slice(checked + 1)).toEqual(after);
  });

  it("opens nothing when the mark cannot be written, so it is not opened at every start", async () => {
    const { bridge, loading } = loadPage(
      nativeSide({
        store_get: () => [null, false],
        store_save: () => {
          throw "disk full";
        },
      }),
    );
    await act(() => loading);
    await settle();
    expect(bridge.commands().map(({ cmd }) => cmd)).not.toContain("window_create");
    expect(bridge.logs()).toContainEqual([5, "The first-run card is not shown: it could not be remembered"]);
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
    const items = (
      menu.args.options as { items: [unknown, { handler: string }, unknown, unknown, { handler: string }] }
    ).items;
    const channels = {
      visibility: item.args.handler,
      settings: items[1].handler,
      quit: items[4].handler,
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
    const create = createSettings;

    it.each([
      { name: "focuses an open settings window", windows: ["main", "settings"], then: focus },
      { name: "opens the settings window when there is none", windows: ["main"], then: create },
      {
        name: "does not take a similar label for the settings window",
        windows: ["main", "settings-old"],
        then: create,
      },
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
      const page = await startedPage({
        window_list: () => ["main", "settings"],
        window_set_focus: () => focused.promise,
      });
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
  describe("the zone's right-click menu", () => {
    type Item = { id: string; text: string; handler: string };
    const rightClick = () => fireEvent.contextMenu(zones()[0]);
    const zoneMenus = (page: { sent: () => { cmd: string; args: Args }[] }) =>
      page
        .sent()
        .filter(({ cmd }) => cmd === "menu_create")
        .map(({ args }) => (args.options as { items: Item[] }).items);

    it("pops Settings, Hide and Quit up at the pointer instead of the web view's menu, made once", async () => {
      const page = await startedPage();
      // Cancelled: the web view's own menu (Reload, ...) is not shown.
      expect(rightClick()).toBe(false);
      await settle();
      rightClick();
      await settle();
      expect(zoneMenus(page)).toEqual([
        [
          { id: "zone-settings", text: "Settings", handler: anyChannel },
          { id: "zone-hide", text: "Hide", handler: anyChannel },
          { id: "zone-quit", text: "Quit", handler: anyChannel },
        ],
      ]);
      // No point given: the native side takes the pointer's.
      const popup = { cmd: "menu_popup", args: { rid: handles.menu[0], kind: "Menu" } };
      expect(page.sent().filter(({ cmd }) => cmd === "menu_popup")).toEqual([popup, popup]);
    });

    async function choose(page: Awaited<ReturnType<typeof startedPage>>, text: string) {
      rightClick();
      await settle();
      const item = zoneMenus(page)[0].find((entry) => entry.text === text)!;
      const before = page.sent().length;
      page.bridge.message(item.handler, { id: item.id });
      await settle();
      return page.sent().slice(before);
    }

    it.each([
      { text: "Settings", sends: ["window_list", "window_create"] },
      { text: "Quit", sends: ["process_exit"] },
    ])("$text does what the tray's entry does", async ({ text, sends }) => {
      const page = await startedPage({ process_exit: () => new Promise(() => {}) });
      expect((await choose(page, text)).map(({ cmd }) => cmd)).toEqual(sends);
    });

    it("Hide hides the zone, and the tray's entry then offers Show and shows it", async () => {
      const page = await startedPage();
      expect(await choose(page, "Hide")).toEqual([hide[1], hide[2]]);
      const before = page.sent().length;
      page.click("visibility");
      await settle();
      expect(page.sent().slice(before)).toEqual(show);
    });

    it("tries again on the next right-click when the menu cannot be made, and logs why", async () => {
      let refuse = false;
      const page = await startedPage({
        menu_create: () => {
          if (refuse) throw "menu refused";
          return handles.menu;
        },
      });
      refuse = true;
      rightClick();
      await settle();
      expect(page.bridge.logs().slice(-2)).toEqual([
        [5, "Error while showing the drop zone's menu"],
        [5, "menu refused"],
      ]);
      refuse = false;
      rightClick();
      await settle();
      expect(page.sent().filter(({ cmd }) => cmd === "menu_popup")).toHaveLength(1);
    });
  });
});

describe("links from other applications", () => {
  /** A started page; `arrive` sends an "open-url" event to its listener, `since` what followed. */
  async function startedPage(overrides: Parameters<typeof nativeSide>[0] = {}) {
    const { bridge, loading } = loadPage(nativeSide(overrides));
    await act(() => loading);
    await settle();
    const listening = bridge.commands().find(({ cmd }) => cmd === "event_listen");
    let mark = { commands: bridge.commands().length, logs: bridge.logs().length };
    return {
      bridge,
      arrive: (payload: unknown) =>
        bridge.message(listening?.args.handler, { event: "open-url", id: handles.listener, payload }),
      drop: (url: string) =>
        fireEvent.drop(zones()[0], { dataTransfer: { types: ["text/uri-list"], getData: () => `${url}\r\n` } }),
      since: () => {
        // The recent links' records are the route tests' to check.
        const commands = bridge
          .commands()
          .slice(mark.commands)
          .filter(({ cmd }) => cmd !== "recent_record");
        const seen = { commands, logs: bridge.logs().slice(mark.logs) };
        mark = { commands: bridge.commands().length, logs: bridge.logs().length };
        return seen;
      },
    };
  }

  it("routes the links that came before the page was ready, once its listener is in place", async () => {
    const early = ["https://a.example/one", "https://b.example/two"];
    const { bridge } = await startedPage({
      handler_ready: () => early,
      route_decide: ({ url }) => decision(String(url), url === early[0] ? "Firefox" : null),
    });
    const sent = bridge.commands().map(({ cmd }) => cmd);
    expect(sent.indexOf("event_listen")).toBeLessThan(sent.indexOf("handler_ready"));
    expect(sent.filter((cmd) => cmd === "handler_ready")).toHaveLength(1);
    expect(bridge.commands().filter(({ cmd }) => cmd === "shell_execute")).toEqual([
      { cmd: "shell_execute", args: { program: "open", args: ["-a", "Firefox", early[0]], options: {} } },
      { cmd: "shell_execute", args: { program: "open", args: [early[1]], options: {} } },
    ]);
    expect(zones()).toHaveLength(1);
  });

  // Each case routes the same link twice, dropped and arriving: both must do exactly the same.
  const url = "https://Example.com:8443/a?b=c";
  const open = (args: string[]) => ({ cmd: "shell_execute", args: { program: "open", args, options: {} } });
  it.each([
    {
      name: "a rule's application",
      side: { route_decide: ({ url }: Args) => decision(String(url), "Firefox") },
      last: open(["-a", "Firefox", url]),
    },
    {
      name: "no rule: the stored fallback application",
      side: { store_get: ({ key }: Args) => (key === "fallbackApplication" ? ["Chromium", true] : [null, false]) },
      last: open(["-a", "Chromium", url]),
    },
    {
      name: "no rule, asking: the picker",
      side: { store_get: ({ key }: Args) => (key === "whenNoRuleMatches" ? ["ask", true] : [null, false]) },
      last: { cmd: "handler_show_picker", args: { url } },
    },
    {
      name: "the engine failing: the fallback",
      side: {
        route_decide: () => {
          throw "no such table: rules";
        },
      },
      last: open([url]),
    },
  ] as { name: string; side: Record<string, (args: Args) => unknown>; last: unknown }[])(
    "routes an arriving link as a drop: $name",
    async ({ side, last }) => {
      const page = await startedPage(side);
      page.drop(url);
      await settle();
      // The preference file is opened at the first link only; a drop asks where it came from, an
      // arriving link brings that along.
      const dropped = page.since();
      dropped.commands = dropped.commands.filter(({ cmd }) => cmd !== "store_load" && cmd !== "handler_drop_origin");
      page.arrive({ url });
      await settle();
      expect(page.since()).toEqual(dropped);
      expect(dropped.logs[0]).toEqual([3, "Get Matching Rules with URL example.com:8443"]);
      expect(dropped.commands.at(-1)).toEqual(last);
    },
  );

  it.each([
    { name: "text that is no link", payload: { url: "hello" }, shown: '"hello"' },
    { name: "a number", payload: { url: 5 }, shown: "5" },
    { name: "no url", payload: {}, shown: undefined },
    { name: "no payload", payload: null, shown: undefined },
  ])("refuses $name with an error record, opening nothing, and takes the next link", async ({ payload, shown }) => {
    const page = await startedPage();
    page.arrive(payload);
    await settle();
    expect(page.since()).toEqual({
      commands: [],
      logs: [[5, `Not opening what arrived as a link, it is not an absolute URL: ${shown}`]],
    });
    page.arrive({ url: "https://example.com/" });
    await settle();
    expect(page.since().commands.at(-1)).toEqual({
      cmd: "shell_execute",
      args: { program: "open", args: ["https://example.com/"], options: {} },
    });
  });

  it("still builds the tray and takes drops when it cannot listen, and does not claim to be ready", async () => {
    const { bridge } = await startedPage({
      event_listen: () => {
        throw "event name refused";
      },
    });
    expect(bridge.commands().map(({ cmd }) => cmd)).not.toContain("handler_ready");
    expect(bridge.logs().slice(0, 2)).toEqual([
      [5, "Error while listening for links from other applications"],
      [5, "event name refused"],
    ]);
    expect(bridge.commands().at(-5)?.cmd).toBe("tray_create"); // then its recent links, the path and the first-run check
    expect(zones()).toHaveLength(1);
  });

  it("goes on when the early links cannot be fetched", async () => {
    const page = await startedPage({
      handler_ready: () => {
        throw "not now";
      },
    });
    expect(page.bridge.logs().slice(0, 2)).toEqual([
      [5, "Error while fetching the links that arrived at start"],
      [5, "not now"],
    ]);
    page.since();
    page.arrive({ url: "https://example.com/" });
    await settle();
    expect(page.since().commands.at(-1)?.cmd).toBe("shell_execute");
  });
});

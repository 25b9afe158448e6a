import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { APPS_FRESH_MS } from "@/features/picker/PickerPage";
import { channelBridge, deferred } from "@/test/channelBridge";
import { settle } from "@/test/fixtures";
import { desktopApps } from "@/test/desktop";
import { rulesDatabase, selectRows, settingsSide, statements } from "@/test/rulesTable";

// The page renders into a root of its own, which the library's cleanup does not know; its key
// listeners on the document would answer in the next test.
const roots = vi.hoisted(() => [] as Root[]);
vi.mock("react-dom/client", async (importOriginal) => {
  const client = await importOriginal<typeof import("react-dom/client")>();
  return {
    ...client,
    createRoot: (...args: Parameters<typeof client.createRoot>) => {
      const root = client.createRoot(...args);
      roots.push(root);
      return root;
    },
  };
});
afterEach(() => act(() => roots.splice(0).forEach((root) => root.unmount())));

type Args = Record<string, unknown>;
type Overrides = Record<string, (args: Args) => unknown>;

const url = "https://www.example.com/a?b=c";
const listenerId = 21;

const filter = () => screen.getByRole("combobox", { name: "Filter applications" });
const list = () => screen.getByRole("listbox", { name: "Applications" });
const options = () => within(list()).queryAllByRole("option");
const names = () => options().map((option) => option.textContent?.replace(/^\d/, ""));
const active = () => options().find((option) => option.getAttribute("aria-selected") === "true");
const remember = () => screen.getByRole("checkbox", { name: "Always open example.com with this application" });

const hide = { cmd: "window_hide", args: { label: "picker" } };
const done = (id: number) => ({ cmd: "handler_picker_done", args: { id, dismissed: false } });
const dismiss = (id: number) => ({ cmd: "handler_picker_done", args: { id, dismissed: true } });
const open = (name: string, link = url) => ({
  cmd: "shell_execute",
  args: { program: "open", args: ["-a", name, link], options: {} },
});

/**
 * Starts the picker's page over a native side with an empty rules table, whose rows `rows` reads,
 * and the links in `waiting` already queued. The native queue answers as the program's does and
 * sends the page its state on every change; `arrive` queues links, `show` sends the page any
 * payload, `sent` lists the commands since the last look.
 */
async function startPicker(overrides: Overrides = {}, waiting: string[] = [], learnt = "") {
  document.body.innerHTML = '<div id="root"></div>';
  const db = rulesDatabase();
  // What earlier showings taught the picker, as SQL.
  if (learnt) db.exec(learnt);
  let nextId = 1;
  const queue = waiting.map((link) => ({ id: nextId++, url: link }));
  const state = () =>
    queue.length ? { id: queue[0].id, url: queue[0].url, waiting: queue.length, last: queue.at(-1)!.id } : null;
  let emit = (_payload: unknown) => {};
  const bridge = channelBridge(
    settingsSide(db, {
      event_listen: () => listenerId,
      handler_picker_ready: () => state(),
      handler_picker_done: ({ id }) => {
        const at = queue.findIndex((link) => link.id === id);
        if (at >= 0) queue.splice(at, 1);
        emit(state());
        return at >= 0;
      },
      handler_picker_take: ({ through }) => {
        const taken: string[] = [];
        while (queue.length && queue[0].id <= Number(through)) taken.push(queue.shift()!.url);
        emit(state());
        return taken;
      },
      window_hide: () => null,
      handler_copy_link: () => null,
      handler_app_link: () => ({ why: "no application has a link of its own for it" }),
      shell_execute: () => ({ code: 0, signal: null, stdout: "", stderr: "" }),
      ...overrides,
    }),
  );
  vi.resetModules();
  await act(() => import("./picker"));
  await act(settle);
  const listening = bridge.commands().find(({ cmd }) => cmd === "event_listen")!;
  emit = (payload) => bridge.message(listening.args.handler, { event: "picker-url", id: listenerId, payload });
  let seen = bridge.commands().length;
  return {
    bridge,
    rows: () => selectRows(db, "SELECT * FROM rules ORDER BY id"),
    queue,
    user: userEvent.setup(),
    show: async (payload: unknown) => {
      emit(payload);
      await act(settle);
    },
    /** Queues links as the native side does, telling the page after each unless `quietly`. */
    arrive: async (links: string[], { quietly = false } = {}) => {
      for (const link of links) {
        queue.push({ id: nextId++, url: link });
        if (!quietly) emit(state());
      }
      await act(settle);
    },
    /**
     * The commands since the last look; what the picker learns is read through `choices`, and
     * whether a link has an application of its own through the button it shows, what it
     * recorded through `recorded`.
     */
    sent: () => {
      const since = bridge.commands().slice(seen);
      seen = bridge.commands().length;
      return since.filter(
        ({ cmd, args }) =>
          cmd !== "handler_app_link" && cmd !== "recent_record" && !String(args.query ?? "").includes("picker_choices"),
      );
    },
    recorded: () =>
      bridge
        .commands()
        .filter(({ cmd }) => cmd === "recent_record")
        .map(({ args }) => args),
    choices: () => selectRows(db, "SELECT * FROM picker_choices ORDER BY application"),
    db,
  };
}

const position = () => screen.queryByTestId("picker-position");
const host = () => screen.getByTestId("picker-host");

describe("picker start", () => {
  it("listens for links before drawing, lists the applications once, and shows nothing yet", async () => {
    const { bridge } = await startPicker();
    expect(bridge.commands()).toEqual([
      { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } },
      { cmd: "event_listen", args: { event: "picker-url", handler: expect.stringMatching(/^__CHANNEL__:\d+$/) } },
      { cmd: "handler_picker_ready", args: {} },
      // What the picker learnt, read with the applications: the list shows in its order.
      { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } },
      { cmd: "handler_apps", args: {} },
      {
        cmd: "db_select",
        args: {
          db: "sqlite:lark-gate.db",
          query: "SELECT application, uses, score, scored_at, pinned_at, hidden FROM picker_choices",
          values: [],
        },
      },
    ]);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByText("No link to open")).toBeInTheDocument();
  });

  // A page started anew (after a crash of its web process) loses none of them.
  it("offers the first of the links that arrived before the page listened, and counts them all", async () => {
    await startPicker({}, [url, "https://docs.example.org/", "https://b.example/"]);
    expect(host()).toHaveTextContent("www.example.com");
    expect(position()).toHaveTextContent("1 of 3");
    expect(screen.getByRole("listbox", { name: "Applications" })).toBeInTheDocument();
  });

  it("hides on Esc when shown without a link", async () => {
    const { user, sent } = await startPicker();
    await user.keyboard("{Escape}");
    expect(sent()).toEqual([hide]);
  });
});

describe("a link to open", () => {
  it("shows its host, the numbered applications, the focused filter and the checkbox for its host", async () => {
    const { arrive } = await startPicker();
    await arrive([url]);
    expect(host()).toHaveTextContent("www.example.com");
    // One link: no count and nothing to send elsewhere.
    expect(position()).toBeNull();
    expect(screen.queryByRole("button", { name: /^Open all/ })).toBeNull();
    expect(screen.getByTestId("picker-url")).toHaveTextContent(url);
    expect(options().map((option) => option.textContent)).toEqual(desktopApps.map((app, i) => `${i + 1}${app.name}`));
    // The number is no part of an application's name.
    expect(options()[0]).toHaveAccessibleName("Firefox");
    expect(within(options()[0]).getByRole("presentation")).toHaveAttribute("src", desktopApps[0].icon);
    expect(filter()).toHaveFocus();
    expect(active()).toHaveAccessibleName("Firefox");
    expect(filter()).toHaveAttribute("aria-activedescendant", active()!.id);
    expect(remember()).not.toBeChecked();
  });

  it("shows the link it opens, and the link as it arrived on hover when routing changed it", async () => {
    const { show } = await startPicker();
    await show({ id: 1, url, given: "https://bit.ly/x", waiting: 1, last: 1 });
    expect(screen.getByTestId("picker-url")).toHaveTextContent(url);
    expect(screen.getByTestId("picker-url")).toHaveAttribute("title", `${url}\nAs it arrived: https://bit.ly/x`);
    await show({ id: 2, url, waiting: 1, last: 2 });
    expect(screen.getByTestId("picker-url")).toHaveAttribute("title", url);
  });

  // Keys typed into the focused filter; the choice opens the link and hides the window.
  it.each([
    { keys: "2", opens: "Chromium" },
    { keys: "{ArrowDown}{ArrowDown}{Enter}", opens: "Chromium — Work" },
    { keys: "{ArrowUp}{Enter}", opens: "Chromium — Work" },
    { keys: "{ArrowDown}{ArrowDown}{ArrowDown}{Enter}", opens: "Firefox" },
    { keys: "{Enter}", opens: "Firefox" },
    { keys: "CHROM1", opens: "Chromium" },
    { keys: "work{Enter}", opens: "Chromium — Work" },
    { keys: "chrom{ArrowDown}2", opens: "Chromium — Work" },
  ])("$keys opens $opens", async ({ keys, opens }) => {
    const { bridge, user, arrive, sent } = await startPicker();
    await arrive([url]);
    sent();
    await user.keyboard(keys);
    await act(settle);
    expect(sent()).toEqual([done(1), open(opens)]);
    expect(bridge.logs()).toEqual([[3, `${url},${opens}`]]);
  });

  // Shift+Enter: the browser's private window target; an application without one opens nothing.
  it.each([
    { keys: "{Shift>}{Enter}{/Shift}", opens: "Firefox — Private window" },
    { keys: "{ArrowDown}{Shift>}{Enter}{/Shift}", opens: "Chromium — Private window" },
    { keys: "work{Shift>}{Enter}{/Shift}{Enter}", opens: "Chromium — Work" },
  ])("$keys opens $opens", async ({ keys, opens }) => {
    const { bridge, user, arrive, sent } = await startPicker();
    await arrive([url]);
    sent();
    await user.keyboard(keys);
    await act(settle);
    expect(sent()).toEqual([done(1), open(opens)]);
    expect(bridge.logs()).toEqual([[3, `${url},${opens}`]]);
  });

  it("opens the application clicked, and lists the link as chosen in the picker", async () => {
    const { user, arrive, sent, recorded } = await startPicker();
    await arrive([url]);
    sent();
    await user.click(screen.getByRole("option", { name: "Chromium" }));
    await act(settle);
    expect(sent()).toEqual([done(1), open("Chromium")]);
    expect(recorded()).toEqual([{ url, target: "Chromium", via: "picker" }]);
  });

  it("lists nothing when the opener refuses the link", async () => {
    const { user, arrive, recorded } = await startPicker({
      shell_execute: () => ({ code: 1, signal: null, stdout: "", stderr: "" }),
    });
    await arrive([url]);
    await user.click(screen.getByRole("option", { name: "Chromium" }));
    await act(settle);
    expect(recorded()).toEqual([]);
  });

  it("types a digit no application answers to into the filter", async () => {
    const { user, arrive, sent } = await startPicker();
    await arrive([url]);
    sent();
    await user.keyboard("7");
    expect(filter()).toHaveValue("7");
    expect(options()).toEqual([]);
    expect(screen.getByRole("status")).toHaveTextContent("No application matches");
    // Nothing to choose: Enter opens nothing.
    await user.keyboard("{Enter}");
    await act(settle);
    expect(sent()).toEqual([]);
  });

  it("opens nothing on Esc, and then shows no link", async () => {
    const { bridge, user, arrive, sent } = await startPicker();
    await arrive([url]);
    sent();
    await user.keyboard("{Escape}");
    await act(settle);
    expect(sent()).toEqual([dismiss(1)]);
    expect(screen.getByText("No link to open")).toBeInTheDocument();
    // The empty window still goes on Esc; nothing opens.
    await user.keyboard("{Enter}1{Escape}");
    await act(settle);
    expect(sent()).toEqual([hide]);
    expect(bridge.logs()).toEqual([]);
  });

  // Until the native side moves on, the keys that follow belong to no link.
  it.each([
    { keys: "1{Enter}", first: done(1) },
    { keys: "{Escape}{Enter}", first: dismiss(1) },
    { keys: "{Escape}{Escape}", first: dismiss(1) },
  ])("answers once for the quick keys $keys", async ({ keys, first }) => {
    const answer = deferred<boolean>();
    const { user, arrive, sent } = await startPicker({ handler_picker_done: () => answer.promise });
    await arrive([url, "https://docs.example.org/"]);
    sent();
    await user.keyboard(keys);
    await act(settle);
    expect(sent()).toEqual([first]);
    await act(async () => answer.resolve(true));
    await act(settle);
    expect(sent()).toEqual(first.args.dismissed ? [] : [open("Firefox")]);
  });

  it("opens nothing for a link the native side says was answered already", async () => {
    const { user, arrive, sent } = await startPicker({ handler_picker_done: () => false });
    await arrive([url]);
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([done(1)]);
  });

  it("opens the link all the same when the answer cannot be given, and logs why", async () => {
    const { bridge, user, arrive, sent } = await startPicker({
      handler_picker_done: () => {
        throw "the program is busy";
      },
    });
    await arrive([url]);
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Firefox")]);
    expect(bridge.logs()).toEqual([
      [5, "Error while answering for the link in the picker: the program is busy"],
      [3, `${url},Firefox`],
    ]);
  });

  it("starts afresh with the next link: filter empty, first application, checkbox clear", async () => {
    const { user, arrive, sent } = await startPicker();
    await arrive([url, "https://docs.example.org/"]);
    await user.click(remember());
    await user.type(filter(), "chrom");
    await user.keyboard("{Escape}");
    await act(settle);
    expect(host()).toHaveTextContent("docs.example.org");
    expect(filter()).toHaveValue("");
    expect(filter()).toHaveFocus();
    expect(names()).toEqual(desktopApps.map((app) => app.name));
    expect(
      screen.getByRole("checkbox", { name: "Always open docs.example.org with this application" }),
    ).not.toBeChecked();
    sent();
    await user.keyboard("{Enter}");
    await act(settle);
    expect(sent()).toEqual([done(2), open("Firefox", "https://docs.example.org/")]);
  });

  it.each([
    { name: "a link without a host", link: "mailto:lark@example.com", shown: "mailto:lark@example.com" },
    { name: "an address of its own", link: "http://127.0.0.1:8080/", shown: "127.0.0.1:8080" },
  ])("offers $name to open", async ({ link, shown }) => {
    const { user, arrive, sent } = await startPicker();
    await arrive([link]);
    expect(screen.getByTestId("picker-host")).toHaveTextContent(shown);
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Firefox", link)]);
  });

  it("offers no rule for a link without a host", async () => {
    const { arrive } = await startPicker();
    await arrive(["mailto:lark@example.com"]);
    expect(screen.queryByRole("checkbox")).toBeNull();
  });

  it.each([
    { name: "a link alone", payload: { url } },
    { name: "a state without an id", payload: { url, waiting: 1, last: 1 } },
    { name: "a count of none", payload: { id: 1, url, waiting: 0, last: 1 } },
    { name: "a number for a link", payload: { id: 1, url: 7, waiting: 1, last: 1 } },
  ])("refuses $name with an error record and shows nothing new", async ({ payload }) => {
    const { bridge, show, sent } = await startPicker();
    sent();
    await show(payload);
    expect(bridge.logs()).toEqual([[5, `Not offering what arrived for the picker: ${JSON.stringify(payload)}`]]);
    expect(sent()).toEqual([]);
    expect(screen.getByText("No link to open")).toBeInTheDocument();
  });

  // Left waiting, it would stand before every link behind it.
  it("sets aside what is no link, with an error record, and offers the next", async () => {
    const { bridge, arrive, sent } = await startPicker();
    sent();
    await arrive(["example.com", url]);
    expect(sent()).toEqual([dismiss(1)]);
    expect(bridge.logs()).toEqual([
      [5, 'Not offering what arrived as a link, it is not an absolute URL: "example.com"'],
    ]);
    expect(host()).toHaveTextContent("www.example.com");
    expect(position()).toBeNull();
  });
});

describe("links waiting in turn", () => {
  const links = ["https://one.example/1", "https://two.example/2", "https://three.example/3"];

  it("asks each in turn, with its place among those waiting; Esc sets aside only the one shown", async () => {
    const { bridge, user, arrive, sent } = await startPicker();
    await arrive(links);
    expect(host()).toHaveTextContent("one.example");
    expect(position()).toHaveTextContent("1 of 3");
    sent();
    await user.keyboard("2");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Chromium", links[0])]);
    expect(host()).toHaveTextContent("two.example");
    expect(position()).toHaveTextContent("1 of 2");
    await user.keyboard("{Escape}");
    await act(settle);
    expect(sent()).toEqual([dismiss(2)]);
    expect(host()).toHaveTextContent("three.example");
    expect(position()).toBeNull();
    // Chosen for the first link, Chromium now comes first.
    await user.keyboard("{Enter}");
    await act(settle);
    expect(sent()).toEqual([done(3), open("Chromium", links[2])]);
    expect(screen.getByText("No link to open")).toBeInTheDocument();
    expect(bridge.logs()).toEqual([
      [3, `${links[0]},Chromium`],
      [3, `${links[2]},Chromium`],
    ]);
  });

  it("keeps the link shown, its filter and focus, when another arrives behind it", async () => {
    const { user, arrive, sent } = await startPicker();
    await arrive([links[0]]);
    await user.type(filter(), "chr");
    await user.click(screen.getByRole("checkbox"));
    await user.click(filter());
    await arrive([links[1]]);
    expect(host()).toHaveTextContent("one.example");
    expect(position()).toHaveTextContent("1 of 2");
    expect(filter()).toHaveValue("chr");
    expect(filter()).toHaveFocus();
    expect(screen.getByRole("checkbox")).toBeChecked();
    sent();
    await user.keyboard("{Enter}");
    await act(settle);
    expect(sent().slice(0, 2)).toEqual([done(1), open("Chromium", links[0])]);
    expect(host()).toHaveTextContent("two.example");
  });

  // What "Otherwise open with" names, else the default before Lark Gate.
  it.each([
    { name: "chosen", stored: "Chromium — Work", to: "Chromium — Work" },
    { name: "none chosen", stored: null, to: "Firefox" },
  ])("opens all of them, in order, with the fallback ($name), by click or by key", async ({ stored, to }) => {
    for (const how of ["click", "key"]) {
      const { user, arrive, sent } = await startPicker({
        store_get: ({ key }) => (key === "fallbackApplication" && stored ? [stored, true] : [null, false]),
      });
      await arrive(links);
      const button = screen.getByRole("button", { name: `Open all 3 with ${to}` });
      sent();
      if (how === "click") await user.click(button);
      else {
        button.focus();
        await user.keyboard("{Enter}");
      }
      await act(settle);
      expect(sent()).toEqual([
        { cmd: "handler_picker_take", args: { through: 3 } },
        ...links.map((link) => open(to, link)),
      ]);
      expect(screen.getByText("No link to open")).toBeInTheDocument();
    }
  });

  it("leaves a link that arrived after the count was shown to be asked", async () => {
    const { user, arrive, sent } = await startPicker();
    await arrive(links.slice(0, 2));
    const button = await screen.findByRole("button", { name: "Open all 2 with Firefox" });
    // The native side has the third link; the page has not heard of it yet.
    await arrive([links[2]], { quietly: true });
    sent();
    await user.click(button);
    await act(settle);
    expect(sent()).toEqual([
      { cmd: "handler_picker_take", args: { through: 2 } },
      open("Firefox", links[0]),
      open("Firefox", links[1]),
    ]);
    expect(host()).toHaveTextContent("three.example");
  });

  it("keeps every link waiting when they cannot be taken, and logs why", async () => {
    const { bridge, user, arrive, sent } = await startPicker({
      handler_picker_take: () => {
        throw "the program is busy";
      },
    });
    await arrive(links);
    sent();
    await user.click(screen.getByRole("button", { name: "Open all 3 with Firefox" }));
    await act(settle);
    expect(sent()).toEqual([{ cmd: "handler_picker_take", args: { through: 3 } }]);
    expect(bridge.logs()).toEqual([[5, "Error while opening the waiting links: the program is busy"]]);
    // The link shown can still be answered.
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Firefox", links[0])]);
  });
});

describe("remembering the choice", () => {
  const insert = (name: string, value: string, application: string) => ({
    cmd: "db_execute",
    args: {
      db: "sqlite:lark-gate.db",
      query: statements.insert,
      values: [name, "link", JSON.stringify([{ type: "domain", value }]), application, null, "any"],
    },
  });

  it("adds a domain rule for the host without www when ticked, and opens the link", async () => {
    const { rows, user, arrive, sent } = await startPicker();
    await arrive([url]);
    await user.click(remember());
    sent();
    await user.keyboard("2");
    await act(settle);
    expect(sent()).toEqual([
      done(1),
      open("Chromium"),
      { cmd: "route_check_matcher", args: { type: "domain", value: "example.com" } },
      insert("example.com", "example.com", "Chromium"),
    ]);
    expect(rows().map(({ name, application, matchers }) => ({ name, application, matchers }))).toEqual([
      { name: "example.com", application: "Chromium", matchers: '[{"type":"domain","value":"example.com"}]' },
    ]);
  });

  it("makes the rule for the private window chosen with Shift+Enter", async () => {
    const { rows, user, arrive, sent } = await startPicker();
    await arrive([url]);
    await user.click(remember());
    sent();
    await user.keyboard("{Shift>}{Enter}{/Shift}");
    await act(settle);
    expect(sent().at(-1)).toEqual(insert("example.com", "example.com", "Firefox — Private window"));
    expect(rows().map(({ application }) => application)).toEqual(["Firefox — Private window"]);
  });

  it("stores the value as the engine normalises it", async () => {
    const { user, arrive, sent } = await startPicker({ route_check_matcher: () => "xn--bcher-kva.example" });
    await arrive(["https://www.bücher.example/"]);
    await user.click(screen.getByRole("checkbox", { name: "Always open xn--bcher-kva.example with this application" }));
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent().at(-1)).toEqual(insert("xn--bcher-kva.example", "xn--bcher-kva.example", "Firefox"));
  });

  it("adds no rule when not ticked", async () => {
    const { rows, user, arrive, sent } = await startPicker();
    await arrive([url]);
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Firefox")]);
    expect(rows()).toEqual([]);
  });

  it("still opens the link when the engine refuses the host, and logs why", async () => {
    const { bridge, rows, user, arrive, sent } = await startPicker({
      route_check_matcher: () => {
        throw "Not a valid domain";
      },
    });
    await arrive([url]);
    await user.click(remember());
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([
      done(1),
      open("Firefox"),
      { cmd: "route_check_matcher", args: { type: "domain", value: "example.com" } },
    ]);
    expect(rows()).toEqual([]);
    expect(bridge.logs()).toEqual([
      [3, `${url},Firefox`],
      [5, "Not remembering example.com: Not a valid domain"],
    ]);
  });
});

describe("the application list", () => {
  it("is read again for the next link once it is older than a few seconds", async () => {
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    const { user, arrive, sent } = await startPicker();
    sent();
    now += APPS_FRESH_MS;
    await arrive([url]);
    expect(sent()).toEqual([]);
    await user.keyboard("{Escape}");
    now += 1;
    await arrive([url]);
    expect(sent()).toEqual([dismiss(1), { cmd: "handler_apps", args: {} }]);
  });

  it("says so when the applications cannot be listed, and still sets the link aside on Esc", async () => {
    const { bridge, user, arrive, sent } = await startPicker({
      handler_apps: () => {
        throw "no GIO";
      },
    });
    await arrive([url]);
    expect(screen.getByRole("status")).toHaveTextContent("No applications found");
    expect(bridge.logs()).toEqual([
      [5, "Error while listing the applications that open links"],
      [5, "no GIO"],
    ]);
    sent();
    await user.keyboard("{Enter}{Escape}");
    expect(sent()).toEqual([dismiss(1)]);
  });
});

describe("a picker that learns", () => {
  const seconds = () => Math.floor(Date.now() / 1000);
  const menu = () => screen.getByRole("menu");
  const item = (name: string) => within(menu()).getByRole("menuitem", { name });

  it("records each choice, and shows the application chosen first the next time, as key 1", async () => {
    const { user, arrive, sent, choices } = await startPicker({}, [], "");
    await arrive([url, "https://docs.example.org/"]);
    sent();
    await user.keyboard("3");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Chromium — Work")]);
    expect(choices()).toEqual([
      { application: "Chromium — Work", uses: 1, score: 1, scored_at: expect.any(Number), pinned_at: null, hidden: 0 },
    ]);
    expect(Math.abs(Number(choices()[0].scored_at) - seconds())).toBeLessThan(5);
    expect(names()).toEqual(["Chromium — Work", "Firefox", "Chromium"]);
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([done(2), open("Chromium — Work", "https://docs.example.org/")]);
    expect(choices()).toMatchObject([{ application: "Chromium — Work", uses: 2 }]);
  });

  it("reads what it learnt at start: pinned first, hidden left out until asked for", async () => {
    const now = seconds();
    const { user, arrive, sent, choices } = await startPicker(
      {},
      [],
      `INSERT INTO picker_choices (application, uses, score, scored_at, pinned_at, hidden) VALUES
         ('Chromium — Work', 0, 0, 0, ${now}, 0), ('Firefox', 40, 40, ${now}, NULL, 1),
         ('Chromium', 'many', 'a lot', 0, NULL, 0)`,
    );
    await arrive([url]);
    // The row that does not read as one is left out, and said so.
    expect(names()).toEqual(["Chromium — Work", "Chromium"]);
    expect(options()[0]).toHaveAttribute("data-pinned", "true");
    await user.click(screen.getByRole("button", { name: "Show hidden (1)" }));
    expect(names()).toEqual(["Chromium — Work", "Chromium", "Firefox"]);
    // Shown again from its menu, it takes its place by how often it was chosen.
    await user.pointer({ keys: "[MouseRight]", target: screen.getByRole("option", { name: "Firefox" }) });
    await user.click(item("Show in the list"));
    await act(settle);
    expect(names()).toEqual(["Chromium — Work", "Firefox", "Chromium"]);
    expect(choices().find((row) => row.application === "Firefox")).toMatchObject({ hidden: 0, uses: 40 });
    sent();
    await user.keyboard("2");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Firefox")]);
  });

  it("pins and hides from an entry's menu, by right-click or by Shift+F10; the number keys follow", async () => {
    const { user, arrive, sent, choices } = await startPicker();
    await arrive([url]);
    await user.pointer({ keys: "[MouseRight]", target: screen.getByRole("option", { name: "Chromium — Work" }) });
    expect(menu()).toHaveAccessibleName("Options for Chromium — Work");
    expect(item("Pin to top")).toHaveFocus();
    await user.keyboard("{Enter}");
    await act(settle);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(names()).toEqual(["Chromium — Work", "Firefox", "Chromium"]);
    expect(choices()).toMatchObject([{ application: "Chromium — Work", uses: 0, hidden: 0 }]);
    expect(Number(choices()[0].pinned_at)).toBeGreaterThan(0);

    // The keyboard's way: the active entry's menu; Esc closes the menu alone.
    await user.keyboard("{ArrowDown}{Shift>}{F10}{/Shift}");
    expect(menu()).toHaveAccessibleName("Options for Firefox");
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(filter()).toHaveFocus();
    await user.keyboard("{Shift>}{F10}{/Shift}{ArrowDown}{Enter}");
    await act(settle);
    expect(names()).toEqual(["Chromium — Work", "Chromium"]);
    expect(choices()).toMatchObject([{ application: "Chromium — Work" }, { application: "Firefox", hidden: 1 }]);
    sent();
    await user.keyboard("2");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Chromium")]);
  });

  it("opens the link all the same when what it learnt cannot be written, and logs why", async () => {
    const { bridge, user, arrive, sent, choices } = await startPicker({
      db_execute: ({ query }) => {
        if (String(query).includes("picker_choices")) throw "disk I/O error";
        return [1, 1];
      },
    });
    await arrive([url]);
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Firefox")]);
    expect(choices()).toEqual([]);
    expect(bridge.logs()).toContainEqual([5, "Error while saving the picker's choice for Firefox: disk I/O error"]);
  });
});

describe("the application for this link", () => {
  const meeting = "https://example.zoom.us/j/123?pwd=x";
  const own = "zoommtg://zoom.us/join?confno=123&pwd=x";
  const answering = {
    handler_app_link: ({ url }: Args) =>
      url === meeting
        ? { url: own, application: "Zoom", by: "Zoom meeting" }
        : { why: "no application has a link of its own for it" },
  };
  const ownButton = () => screen.queryByTestId("picker-app-link");

  it("is offered for a link that has one, opens its own form and remembers it for the host", async () => {
    const { user, arrive, sent, rows } = await startPicker(answering);
    await arrive([url, meeting]);
    expect(ownButton()).toBeNull();
    await user.keyboard("{Escape}");
    await act(settle);
    expect(ownButton()).toHaveTextContent("Open in Zoom");
    await user.click(screen.getByRole("checkbox", { name: "Always open example.zoom.us with this application" }));
    sent();
    await user.click(ownButton()!);
    await act(settle);
    // Then the rule is written.
    expect(sent().slice(0, 2)).toEqual([
      done(2),
      { cmd: "shell_execute", args: { program: "open", args: [own], options: {} } },
    ]);
    expect(rows()).toMatchObject([{ name: "example.zoom.us", application: "The application for this link" }]);
  });

  it("sends the link to the fallback when the application's form does not open", async () => {
    const { user, arrive, sent } = await startPicker({
      ...answering,
      shell_execute: ({ args }) => ({
        code: (args as string[])[0] === own ? 1 : 0,
        signal: null,
        stdout: "",
        stderr: "",
      }),
    });
    await arrive([meeting]);
    sent();
    await user.click(ownButton()!);
    await act(settle);
    const opened = sent()
      .filter(({ cmd }) => cmd === "shell_execute")
      .map(({ args }) => args.args as string[]);
    expect(opened[0]).toEqual([own]);
    expect(opened.at(-1)?.at(-1)).toBe(meeting);
  });
});

describe("copying the link", () => {
  const copied = (link = url) => ({ cmd: "handler_copy_link", args: { url: link } });

  it.each([
    { way: "Ctrl+C", act: async (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Control>}c{/Control}") },
    {
      way: "the button",
      act: async (user: ReturnType<typeof userEvent.setup>) =>
        user.click(screen.getByRole("button", { name: "Copy link" })),
    },
  ])("$way copies the link and answers it; the next one shows", async ({ act: press }) => {
    const { user, arrive, sent, choices } = await startPicker();
    await arrive([url, "https://docs.example.org/"]);
    sent();
    await press(user);
    await act(settle);
    expect(sent()).toEqual([copied(), done(1)]);
    expect(host()).toHaveTextContent("docs.example.org");
    expect(choices()).toEqual([]);
  });

  it("remembers Copy link for the host when the box is ticked", async () => {
    const { user, arrive, rows } = await startPicker();
    await arrive([url]);
    await user.click(remember());
    await user.keyboard("{Control>}c{/Control}");
    await act(settle);
    expect(rows()).toMatchObject([{ name: "example.com", application: "Copy link" }]);
  });

  it("keeps the link, and says why, when the clipboard cannot be taken; another choice still opens it", async () => {
    const { bridge, user, arrive, sent } = await startPicker({
      handler_copy_link: () => {
        throw "the clipboard could not be taken";
      },
    });
    await arrive([url]);
    sent();
    await user.keyboard("{Control>}c{/Control}");
    await act(settle);
    expect(sent()).toEqual([copied()]);
    expect(screen.getByRole("alert")).toHaveTextContent("Could not copy the link: the clipboard could not be taken");
    expect(bridge.logs()).toEqual([[5, `Error while copying ${url}: the clipboard could not be taken`]]);
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([done(1), open("Firefox")]);
  });

  it("copies the filter's selected text, not the link, when text is selected there", async () => {
    const { user, arrive, sent } = await startPicker();
    await arrive([url]);
    await user.type(filter(), "fire");
    (filter() as HTMLInputElement).setSelectionRange(0, 4);
    sent();
    await user.keyboard("{Control>}c{/Control}");
    await act(settle);
    expect(sent()).toEqual([]);
  });
});

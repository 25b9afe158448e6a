import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { APPS_FRESH_MS } from "@/features/picker/PickerPage";
import { channelBridge } from "@/test/channelBridge";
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
const open = (name: string, link = url) => ({
  cmd: "shell_execute",
  args: { program: "open", args: ["-a", name, link], options: {} },
});

/**
 * Starts the picker's page over a native side with an empty rules table, whose rows `rows` reads;
 * `show` sends it a link as the native side does when it shows the window, `sent` lists the
 * commands since the last look.
 */
async function startPicker(overrides: Overrides = {}) {
  document.body.innerHTML = '<div id="root"></div>';
  const db = rulesDatabase();
  const bridge = channelBridge(
    settingsSide(db, {
      event_listen: () => listenerId,
      handler_picker_ready: () => null,
      window_hide: () => null,
      shell_execute: () => ({ code: 0, signal: null, stdout: "", stderr: "" }),
      ...overrides,
    }),
  );
  vi.resetModules();
  await act(() => import("./picker"));
  await act(settle);
  const listening = bridge.commands().find(({ cmd }) => cmd === "event_listen")!;
  let seen = bridge.commands().length;
  return {
    bridge,
    rows: () => selectRows(db, "SELECT * FROM rules ORDER BY id"),
    user: userEvent.setup(),
    show: async (payload: unknown) => {
      bridge.message(listening.args.handler, { event: "picker-url", id: listenerId, payload });
      await act(settle);
    },
    sent: () => {
      const since = bridge.commands().slice(seen);
      seen = bridge.commands().length;
      return since;
    },
  };
}

describe("picker start", () => {
  it("listens for links before drawing, lists the applications once, and shows nothing yet", async () => {
    const { bridge } = await startPicker();
    expect(bridge.commands()).toEqual([
      { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } },
      { cmd: "event_listen", args: { event: "picker-url", handler: expect.stringMatching(/^__CHANNEL__:\d+$/) } },
      { cmd: "handler_picker_ready", args: {} },
      { cmd: "handler_apps", args: {} },
    ]);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByText("No link to open")).toBeInTheDocument();
  });

  it("offers a link shown before the page listened", async () => {
    await startPicker({ handler_picker_ready: () => url });
    expect(screen.getByTestId("picker-host")).toHaveTextContent("www.example.com");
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
    const { show } = await startPicker();
    await show({ url });
    expect(screen.getByTestId("picker-host")).toHaveTextContent("www.example.com");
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
    const { bridge, user, show, sent } = await startPicker();
    await show({ url });
    sent();
    await user.keyboard(keys);
    await act(settle);
    expect(sent()).toEqual([hide, open(opens)]);
    expect(bridge.logs()).toEqual([[3, `${url},${opens}`]]);
  });

  it("opens the application clicked", async () => {
    const { user, show, sent } = await startPicker();
    await show({ url });
    sent();
    await user.click(screen.getByRole("option", { name: "Chromium" }));
    await act(settle);
    expect(sent()).toEqual([hide, open("Chromium")]);
  });

  it("types a digit no application answers to into the filter", async () => {
    const { user, show, sent } = await startPicker();
    await show({ url });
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

  it("opens nothing on Esc, and nothing for keys that follow before the next link", async () => {
    const { bridge, user, show, sent } = await startPicker();
    await show({ url });
    sent();
    await user.keyboard("{Escape}");
    await user.keyboard("{Enter}1");
    await act(settle);
    expect(sent()).toEqual([hide]);
    expect(bridge.logs()).toEqual([]);
  });

  it("opens once for two quick choices", async () => {
    const { user, show, sent } = await startPicker();
    await show({ url });
    sent();
    await user.keyboard("1{Enter}");
    await act(settle);
    expect(sent()).toEqual([hide, open("Firefox")]);
  });

  it("starts afresh with the next link: filter empty, first application, checkbox clear", async () => {
    const { user, show, sent } = await startPicker();
    await show({ url });
    await user.click(remember());
    await user.keyboard("{Escape}");
    await user.type(filter(), "chrom");
    await show({ url: "https://docs.example.org/" });
    expect(screen.getByTestId("picker-host")).toHaveTextContent("docs.example.org");
    expect(filter()).toHaveValue("");
    expect(filter()).toHaveFocus();
    expect(names()).toEqual(desktopApps.map((app) => app.name));
    expect(screen.getByRole("checkbox", { name: "Always open docs.example.org with this application" })).not.toBeChecked();
    sent();
    await user.keyboard("{Enter}");
    await act(settle);
    expect(sent()).toEqual([hide, open("Firefox", "https://docs.example.org/")]);
  });

  it.each([
    { name: "a link without a host", payload: { url: "mailto:lark@example.com" }, host: "mailto:lark@example.com" },
    { name: "an address of its own", payload: { url: "http://127.0.0.1:8080/" }, host: "127.0.0.1:8080" },
  ])("offers $name to open", async ({ payload, host }) => {
    const { user, show, sent } = await startPicker();
    await show(payload);
    expect(screen.getByTestId("picker-host")).toHaveTextContent(host);
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([hide, open("Firefox", payload.url)]);
  });

  it("offers no rule for a link without a host", async () => {
    const { show } = await startPicker();
    await show({ url: "mailto:lark@example.com" });
    expect(screen.queryByRole("checkbox")).toBeNull();
  });

  it.each([
    { name: "text that is no link", payload: { url: "example.com" }, shown: '"example.com"' },
    { name: "no url", payload: {}, shown: undefined },
    { name: "no payload", payload: null, shown: undefined },
  ])("refuses $name with an error record and shows nothing new", async ({ payload, shown }) => {
    const { bridge, show } = await startPicker();
    await show(payload);
    expect(bridge.logs()).toEqual([[5, `Not offering what arrived as a link, it is not an absolute URL: ${shown}`]]);
    expect(screen.getByText("No link to open")).toBeInTheDocument();
  });
});

describe("remembering the choice", () => {
  const insert = (name: string, value: string, application: string) => ({
    cmd: "db_execute",
    args: {
      db: "sqlite:lark-gate.db",
      query: statements.insert,
      values: [name, "link", JSON.stringify([{ type: "domain", value }]), application],
    },
  });

  it("adds a domain rule for the host without www when ticked, and opens the link", async () => {
    const { rows, user, show, sent } = await startPicker();
    await show({ url });
    await user.click(remember());
    sent();
    await user.keyboard("2");
    await act(settle);
    expect(sent()).toEqual([
      hide,
      open("Chromium"),
      { cmd: "route_check_matcher", args: { type: "domain", value: "example.com" } },
      insert("example.com", "example.com", "Chromium"),
    ]);
    expect(rows().map(({ name, application, matchers }) => ({ name, application, matchers }))).toEqual([
      { name: "example.com", application: "Chromium", matchers: '[{"type":"domain","value":"example.com"}]' },
    ]);
  });

  it("stores the value as the engine normalises it", async () => {
    const { user, show, sent } = await startPicker({ route_check_matcher: () => "xn--bcher-kva.example" });
    await show({ url: "https://www.bücher.example/" });
    await user.click(screen.getByRole("checkbox", { name: "Always open xn--bcher-kva.example with this application" }));
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent().at(-1)).toEqual(insert("xn--bcher-kva.example", "xn--bcher-kva.example", "Firefox"));
  });

  it("adds no rule when not ticked", async () => {
    const { rows, user, show, sent } = await startPicker();
    await show({ url });
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([hide, open("Firefox")]);
    expect(rows()).toEqual([]);
  });

  it("still opens the link when the engine refuses the host, and logs why", async () => {
    const { bridge, rows, user, show, sent } = await startPicker({
      route_check_matcher: () => {
        throw "Not a valid domain";
      },
    });
    await show({ url });
    await user.click(remember());
    sent();
    await user.keyboard("1");
    await act(settle);
    expect(sent()).toEqual([hide, open("Firefox"), { cmd: "route_check_matcher", args: { type: "domain", value: "example.com" } }]);
    expect(rows()).toEqual([]);
    expect(bridge.logs()).toEqual([
      [3, `${url},Firefox`],
      [5, "Not remembering example.com: Not a valid domain"],
    ]);
  });
});

describe("the application list", () => {
  it("is read again at a showing once it is older than a few seconds", async () => {
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    const { show, sent } = await startPicker();
    sent();
    now += APPS_FRESH_MS;
    await show({ url });
    expect(sent()).toEqual([]);
    now += 1;
    await show({ url });
    expect(sent()).toEqual([{ cmd: "handler_apps", args: {} }]);
  });

  it("says so when the applications cannot be listed, and still hides on Esc", async () => {
    const { bridge, user, show, sent } = await startPicker({
      handler_apps: () => {
        throw "no GIO";
      },
    });
    await show({ url });
    expect(screen.getByRole("status")).toHaveTextContent("No applications found");
    expect(bridge.logs()).toEqual([
      [5, "Error while listing the applications that open links"],
      [5, "no GIO"],
    ]);
    sent();
    await user.keyboard("{Enter}{Escape}");
    expect(sent()).toEqual([hide]);
  });
});

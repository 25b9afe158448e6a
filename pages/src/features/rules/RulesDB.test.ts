import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { invoke } from "./RulesDB";
import { nativeSide } from "@/test/nativeSide";
import { loadPageSide } from "@/test/pageSide";

// RulesDB opens its database while it loads; the tests below install their own bridges.
vi.hoisted(() => Object.assign(globalThis, { __LARK_GATE__: { invoke: async () => "sqlite:lark-gate.db" } }));

// Lets queued promise reactions and timers run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function installBridge(impl: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const bridge = { invoke: vi.fn(impl), label: "main" };
  vi.stubGlobal("__LARK_GATE__", bridge);
  return bridge;
}

describe("invoke", () => {
  it.each([
    { name: "passes given args through", args: { url: "https://example.org" }, sent: { url: "https://example.org" } },
    { name: "sends an empty object when args are omitted", args: undefined, sent: {} },
  ])("$name", async ({ args, sent }) => {
    const bridge = installBridge(async () => "ok");
    await expect(invoke<string>("open_url", args)).resolves.toBe("ok");
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith("open_url", sent);
  });

  it("propagates a native failure", async () => {
    installBridge(async () => {
      throw new Error("no such command");
    });
    await expect(invoke("missing")).rejects.toThrow("no such command");
  });
});

describe("Channel and Resource", () => {
  it("are the bridge's own classes", async () => {
    const { bridge, calls } = loadPageSide();
    vi.stubGlobal("__LARK_GATE__", bridge);
    vi.resetModules();
    const loading = import("./RulesDB");
    // The module waits for its database.
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    calls[0].answer(true, "sqlite:lark-gate.db");
    const shared = await loading;
    expect(shared.Channel).toBe(bridge.Channel);
    expect(shared.Resource).toBe(bridge.Resource);
  });

  it("fail with a clear error, and only when used, where there is no bridge", async () => {
    // The bridge module alone: RulesDB itself cannot load without a bridge, it opens the database.
    vi.stubGlobal("__LARK_GATE__", undefined);
    vi.resetModules();
    const { Channel, Resource } = await import("@/lib/bridge");
    expect(() => new Channel()).toThrow(/Channel needs the Lark Gate bridge/);
    expect(() => new Resource(1)).toThrow(/Resource needs the Lark Gate bridge/);
  });
});

describe("module start", () => {
  const load = { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } };
  // What db_load answers; not the connection string, so using the wrong one shows.
  const opened = "sqlite:/home/lark/.config/lark-gate/lark-gate.db";

  // A fresh module graph over the real page side bridge, whose calls wait for a manual answer.
  function freshPage() {
    const page = loadPageSide();
    vi.stubGlobal("__LARK_GATE__", page.bridge);
    vi.resetModules();
    return page;
  }

  it("opens the database before sending anything else, and uses the answered handle for every rule", async () => {
    const page = freshPage();
    const loading = import("./RulesDB");
    await vi.waitFor(() => expect(page.calls).toHaveLength(1));
    await settle();
    expect(page.sent()).toEqual([load]);

    page.calls[0].answer(true, opened);
    const { RulesDB } = await loading;
    void RulesDB.getAllRules();
    void RulesDB.toggleRuleActive(2, false);
    const statements = page.sent().filter(({ cmd }) => cmd.startsWith("db_"));
    expect(statements.map(({ cmd, args }) => [cmd, (args as { db: unknown }).db])).toEqual([
      ["db_load", "sqlite:lark-gate.db"],
      ["db_select", opened],
      ["db_execute", opened],
    ]);
  });

  it("holds an importing page back until the database is open", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const page = freshPage();
    const loading = import("@/entries/main");
    await vi.waitFor(() => expect(page.calls).toHaveLength(1));
    await settle();
    expect(page.calls).toHaveLength(1);
    expect(document.getElementById("root")).toBeEmptyDOMElement();

    page.calls[0].answer(true, opened);
    // Then the page takes links from other applications and builds its tray, each step after the
    // previous answer.
    const answer = nativeSide();
    for (const step of ["event_listen", "handler_ready", "menu_create", "menu_create", "menu_create", "app_default_window_icon", "tray_create"]) {
      const index = page.calls.length;
      await vi.waitFor(() => expect(page.calls).toHaveLength(index + 1));
      const { cmd, args } = page.calls[index];
      expect(cmd).toBe(step);
      page.calls[index].answer(true, answer(cmd, args as Record<string, unknown>));
    }
    await act(() => loading);
    expect(document.querySelectorAll("#root > [data-drag-region]")).toHaveLength(1);
    log.mockRestore();
  });

  it.each([
    { name: "a text", error: "unable to open database file" },
    { name: "a structured value", error: { code: 14, text: "unable to open database file" } },
  ])("fails to load, logging nothing, when db_load rejects with $name", async ({ error }) => {
    const page = freshPage();
    const loading = import("./RulesDB");
    await vi.waitFor(() => expect(page.calls).toHaveLength(1));
    page.calls[0].answer(false, error);
    await expect(loading).rejects.toEqual(error);
    await settle();
    expect(page.sent()).toEqual([load]);
  });
});

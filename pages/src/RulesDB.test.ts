import { describe, expect, it, vi } from "vitest";
import { Channel, invoke, Resource } from "./RulesDB";
import { loadPageSide } from "./test/pageSide";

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
    const { bridge } = loadPageSide();
    vi.stubGlobal("__LARK_GATE__", bridge);
    vi.resetModules();
    const shared = await import("./RulesDB");
    expect(shared.Channel).toBe(bridge.Channel);
    expect(shared.Resource).toBe(bridge.Resource);
  });

  it("fail with a clear error, and only when used, where there is no bridge", () => {
    // This module was loaded before any bridge was stubbed.
    expect(() => new Channel()).toThrow(/Channel needs the Lark Gate bridge/);
    expect(() => new Resource(1)).toThrow(/Resource needs the Lark Gate bridge/);
  });
});

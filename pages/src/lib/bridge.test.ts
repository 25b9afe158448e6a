import { describe, expect, it, vi } from "vitest";
import { invoke } from "./bridge";
import { loadPageSide } from "@/test/pageSide";

function installBridge(impl: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const bridge = { invoke: vi.fn(impl), label: "main" };
  vi.stubGlobal("__LARK_GATE__", bridge);
  return bridge;
}

describe("invoke", () => {
  const url = "https://example.org/";
  it.each([
    {
      name: "passes given args through",
      call: () => invoke("handler_show_picker", { url }),
      sent: ["handler_show_picker", { url }],
    },
    {
      name: "sends an empty object when args are omitted",
      call: () => invoke("handler_status"),
      sent: ["handler_status", {}],
    },
  ])("$name", async ({ call, sent }) => {
    const bridge = installBridge(async () => "ok");
    await expect(call()).resolves.toBe("ok");
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith(...sent);
  });

  it("propagates a native failure", async () => {
    installBridge(async () => {
      throw new Error("no such command");
    });
    await expect(invoke("handler_status")).rejects.toThrow("no such command");
  });
});

describe("Channel and Resource", () => {
  it("are the bridge's own classes", async () => {
    const { bridge, calls } = loadPageSide();
    vi.stubGlobal("__LARK_GATE__", bridge);
    vi.resetModules();
    const shared = await import("./bridge");
    // Taking them opens nothing.
    expect(calls).toEqual([]);
    expect(shared.Channel).toBe(bridge.Channel);
    expect(shared.Resource).toBe(bridge.Resource);
  });

  it("fail with a clear error, and only when used, where there is no bridge", async () => {
    vi.stubGlobal("__LARK_GATE__", undefined);
    vi.resetModules();
    const { Channel, Resource } = await import("./bridge");
    expect(() => new Channel()).toThrow(/Channel needs the Lark Gate bridge/);
    expect(() => new Resource(1)).toThrow(/Resource needs the Lark Gate bridge/);
  });
});

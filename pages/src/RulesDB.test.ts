import { describe, expect, it, vi } from "vitest";
import { invoke } from "./RulesDB";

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

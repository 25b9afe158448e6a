// fakeBridge with the page side's real Channel, for code that passes channels to commands.
import { onTestFinished, vi } from "vitest";
import { fakeBridge } from "./fakeBridge";
import { loadPageSide } from "./pageSide";

/**
 * Like fakeBridge, but the bridge also has the page side's Channel, and calls are recorded in the
 * JSON form the real bridge sends (a Channel as "__CHANNEL__:<id>"). `message` delivers a message
 * to a channel named by that form, as the native side would.
 */
export function channelBridge(answer?: (cmd: string, args: Record<string, unknown>) => unknown) {
  const page = loadPageSide();
  const fake = fakeBridge(answer);
  // A promise of its own: the mock's result tracking handles the one it returns, which would hide
  // a rejection the page leaves unhandled.
  const invoke = (cmd: string, args: unknown = {}) =>
    fake.invoke(cmd, JSON.parse(JSON.stringify(args))).then((value) => value);
  vi.stubGlobal("__LARK_GATE__", { ...page.bridge, label: "main", invoke });
  const next = new Map<number, number>();
  return {
    ...fake,
    message(channel: unknown, content: unknown) {
      const id = Number(/^__CHANNEL__:(\d+)$/.exec(String(channel))?.[1]);
      if (!Number.isInteger(id)) throw new Error(`not a channel: ${String(channel)}`);
      const index = next.get(id) ?? 0;
      next.set(id, index + 1);
      page.bridge.runCallback(id, { index, message: content });
    },
  };
}

/** A promise with its settle functions, to answer a call when the test decides. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Collects the reasons of unhandled rejections until the test ends. While a listener of our own
 * is there, Vitest leaves them to it instead of failing the run.
 */
export function unhandledRejections() {
  const reasons: unknown[] = [];
  const listener = (reason: unknown) => reasons.push(reason);
  process.on("unhandledRejection", listener);
  onTestFinished(() => {
    process.off("unhandledRejection", listener);
  });
  return reasons;
}

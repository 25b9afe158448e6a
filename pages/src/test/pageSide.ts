// Loads src/bridge/page_side.js the way the native side does (label filled in, run as a classic
// script at document start), each time into a fresh iframe: its global cannot be redefined.
import source from "../../../src/bridge/page_side.js?raw";
import { afterEach, vi } from "vitest";
import type { LarkGateBridge } from "@/lib/bridge";

export interface PostedCall {
  cmd: string;
  args: unknown;
  /** Settles the postMessage promise with the native side's envelope. */
  answer(ok: boolean, value: unknown): void;
}

export type PageWindow = Window & typeof globalThis & { __LARK_GATE__: LarkGateBridge; webkit?: unknown };

const frames: HTMLIFrameElement[] = [];
afterEach(() => {
  for (const frame of frames.splice(0)) frame.remove();
});

export function loadPageSide({ label = "main", connected = true } = {}) {
  const frame = document.createElement("iframe");
  document.body.append(frame);
  frames.push(frame);
  const win = frame.contentWindow as PageWindow;
  // Relative links resolve against this, as in a served page.
  win.document.head.innerHTML = '<base href="https://lark.test/">';

  const calls: PostedCall[] = [];
  // Calls travel as JSON text; anything else fails here as it would on the native side.
  const postMessage = vi.fn((text: string) => {
    if (typeof text !== "string") throw new TypeError("calls must be posted as JSON text");
    const message = JSON.parse(text) as { cmd: string; args: unknown };
    return new Promise((resolve) => {
      calls.push({ cmd: message.cmd, args: message.args, answer: (ok, value) => resolve({ ok, value }) });
    });
  });
  const connect = () => {
    win.webkit = { messageHandlers: { larkGate: { postMessage } } };
  };
  if (connected) connect();

  const script = source.replaceAll("@LABEL@", JSON.stringify(label));
  const inject = () => (win as unknown as { eval(code: string): unknown }).eval(script);
  inject();

  return {
    win,
    bridge: win.__LARK_GATE__,
    calls,
    postMessage,
    connect,
    inject,
    /** What was posted so far, without the answer handles. */
    sent: () => calls.map(({ cmd, args }) => ({ cmd, args })),
  };
}

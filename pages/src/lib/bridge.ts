import type { AnswerOf, ArgsParameter, CommandName } from "./commands";

/** A stream of messages from the native side; pass it among a command's arguments. */
export interface Channel<T = unknown> {
  readonly id: number;
  /** Raw byte messages arrive as an ArrayBuffer. */
  onmessage: ((message: T) => void) | null;
  toJSON(): string;
}
export interface ChannelConstructor {
  new <T = unknown>(): Channel<T>;
}

/** A handle to something the native side keeps alive until it is closed. */
export interface Resource {
  readonly rid: number;
  close(): Promise<unknown>;
}
export interface ResourceConstructor {
  new (rid: number): Resource;
}

/** What src/bridge/page_side.js installs in every page before the page's own scripts run. */
export interface LarkGateBridge {
  /** Which window this page lives in. */
  readonly label: string;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  /** Registers fn under a fresh id the native side can call through runCallback. */
  transformCallback<T>(fn: (value: T) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, value: unknown): void;
  readonly Channel: ChannelConstructor;
  readonly Resource: ResourceConstructor;
}

declare global {
  interface Window {
    __LARK_GATE__: LarkGateBridge;
  }
}

/** Calls a native command; the native side always gets an args object. */
export function invoke<C extends CommandName>(cmd: C, ...args: ArgsParameter<C>): Promise<AnswerOf<C>>;
export function invoke(cmd: string, args?: object): Promise<unknown> {
  return window.__LARK_GATE__.invoke(cmd, args ?? {});
}

// Outside the application (tests, a plain browser) there is no bridge; fail where it is used,
// not when the module loads.
function missing(name: string) {
  return class {
    constructor() {
      throw new Error(`${name} needs the Lark Gate bridge, which this page does not have`);
    }
  };
}

// The page side script always runs before any module, so the classes can be taken at load time.
export const Channel: ChannelConstructor = (window.__LARK_GATE__?.Channel ??
  missing("Channel")) as unknown as ChannelConstructor;
export const Resource: ResourceConstructor = (window.__LARK_GATE__?.Resource ??
  missing("Resource")) as unknown as ResourceConstructor;

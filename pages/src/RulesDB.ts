/** Bridge object the native side injects into every page before its scripts run. */
export interface LarkGateBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Which window this page lives in. */
  label: string;
}

declare global {
  interface Window {
    __LARK_GATE__: LarkGateBridge;
  }
}

/** Calls a native command; the native side always gets an args object. */
export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return window.__LARK_GATE__.invoke(cmd, args ?? {}) as Promise<T>;
}

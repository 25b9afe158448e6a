// A stand-in for the page side bridge that answers at once and records every call.
import { vi } from "vitest";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * Installs a bridge whose invoke resolves with `answer(cmd, args)`, or rejects with whatever
 * `answer` throws (the bridge rejects with the native error value as it is). A promise from
 * `answer` is handed out as it is.
 */
export function fakeBridge(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: Call[] = [];
  const invoke = vi.fn((cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    try {
      const result = answer(cmd, args);
      return result instanceof Promise ? result : Promise.resolve(result);
    } catch (error) {
      return Promise.reject(error);
    }
  });
  vi.stubGlobal("__LARK_GATE__", { invoke, label: "main" });
  return {
    calls,
    invoke,
    /** The log records written so far, as [level, message]. */
    logs: () => calls.filter(({ cmd }) => cmd === "log_write").map(({ args }) => [args.level, args.message]),
    /** Everything but the log records. */
    commands: () => calls.filter(({ cmd }) => cmd !== "log_write"),
  };
}

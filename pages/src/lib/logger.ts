import { invoke } from "./bridge";

/** Levels of page log records, as the native log expects them. */
export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const;
export type LogLevel = (typeof LogLevel)[keyof typeof LogLevel];

const namedFrame = /at\s+(?<functionName>.*?)\s+\((?<fileName>.*?):(?<lineNumber>\d+):(?<columnNumber>\d+)\)/;
const anonymousFrame = /at\s+(?<fileName>.*?):(?<lineNumber>\d+):(?<columnNumber>\d+)/;

/**
 * Where a log record was written, from the stack of an error created in `write`: the frame of
 * whoever called `Logger.info` / `Logger.error`. Reads V8 ("Error\n    at f (file:1:2)") and
 * WebKit ("f@file:1:2") stacks.
 */
export function locationFromStack(stack: string | undefined): string | undefined {
  if (!stack) return undefined;
  if (stack.startsWith("Error")) {
    // Lines: the error, write, info/error, the caller.
    const frame = stack.split("\n")[3]?.trim();
    if (!frame) return undefined;
    const named = namedFrame.exec(frame)?.groups;
    if (named) return `${named.functionName}@${named.fileName}:${named.lineNumber}:${named.columnNumber}`;
    const anonymous = anonymousFrame.exec(frame)?.groups;
    if (anonymous) return `<anonymous>@${anonymous.fileName}:${anonymous.lineNumber}:${anonymous.columnNumber}`;
    return undefined;
  }
  // WebKit lists no header line; anonymous and native frames are skipped.
  const frames = stack
    .split("\n")
    .map((line) => line.split("@"))
    .filter((parts) => parts[0] !== "" && parts[1] !== "[native code]");
  return frames[2]?.filter((part) => part !== "").join("@");
}

// Must be called directly from Logger.info / Logger.error, the location is read at a fixed depth;
// and never as `return write(...)`: WebKit drops the frames of strict-mode tail calls.
function write(level: LogLevel, message: unknown): void {
  const location = locationFromStack(new Error().stack);
  // Not awaited and not caught: logging never holds the caller up, and a failure stays visible.
  // The native log takes text only; any other value goes out as it is, for it to refuse.
  const text = message as string;
  void invoke("log_write", location === undefined ? { level, message: text } : { level, message: text, location });
}

export const Logger = {
  info(message: string): void {
    write(LogLevel.Info, message);
  },

  /** An Error adds its name, message and stack; any other value is logged as it is. */
  error(message: string, error?: unknown): void {
    write(LogLevel.Error, message);
    if (!error) return;
    if (error instanceof Error) {
      write(LogLevel.Error, `Error Name ${error.name}`);
      write(LogLevel.Error, `Error Message ${error.message}`);
      if (typeof error.stack === "string" && error.stack !== "") write(LogLevel.Trace, error.stack);
    } else {
      write(LogLevel.Error, error);
    }
  },
};

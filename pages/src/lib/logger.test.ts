import { describe, expect, it, vi } from "vitest";
import { locationFromStack, Logger } from "@/lib/logger";

function installBridge() {
  const invoke = vi.fn((_cmd: string, _args: Record<string, unknown>) => Promise.resolve(null));
  vi.stubGlobal("__LARK_GATE__", { invoke, label: "main" });
  return invoke;
}

function records(invoke: ReturnType<typeof installBridge>) {
  return invoke.mock.calls.map(([cmd, args]) => {
    expect(cmd).toBe("log_write");
    return [args.level, args.message];
  });
}

function errorWithStack(ErrorType: ErrorConstructor, message: string, stack: string) {
  const error = new ErrorType(message);
  error.stack = stack;
  return error;
}

class SaveError extends Error {
  override name = "SaveError";
}

describe("Logger records", () => {
  const saving = "Error while saving the data";

  it.each([
    { name: "info", write: () => Logger.info("Rules loaded"), expected: [[3, "Rules loaded"]] },
    { name: "error without a value", write: () => Logger.error(saving), expected: [[5, saving]] },
    {
      name: "error with the text of a failed call",
      write: () => Logger.error(saving, "disk full"),
      expected: [
        [5, saving],
        [5, "disk full"],
      ],
    },
    {
      name: "error with a structured value, logged as it is",
      write: () => Logger.error(saving, { code: 7 }),
      expected: [
        [5, saving],
        [5, { code: 7 }],
      ],
    },
    {
      name: "error with an Error",
      write: () =>
        Logger.error(
          saving,
          errorWithStack(TypeError, "x is undefined", "TypeError: x is undefined\n    at f (a.js:1:2)"),
        ),
      expected: [
        [5, saving],
        [5, "Error Name TypeError"],
        [5, "Error Message x is undefined"],
        [1, "TypeError: x is undefined\n    at f (a.js:1:2)"],
      ],
    },
    {
      name: "error with an Error subclass of its own name",
      write: () => Logger.error(saving, errorWithStack(SaveError as ErrorConstructor, "locked", "save@a.js:1:1")),
      expected: [
        [5, saving],
        [5, "Error Name SaveError"],
        [5, "Error Message locked"],
        [1, "save@a.js:1:1"],
      ],
    },
    {
      name: "error with an Error without stack text",
      write: () => Logger.error(saving, errorWithStack(Error, "", "")),
      expected: [
        [5, saving],
        [5, "Error Name Error"],
        [5, "Error Message "],
      ],
    },
  ])("$name", ({ write, expected }) => {
    const invoke = installBridge();
    write();
    expect(records(invoke)).toEqual(expected);
  });

  it.each([{ value: "" }, { value: 0 }, { value: false }, { value: null }, { value: undefined }])(
    "treats $value as no error value",
    ({ value }) => {
      const invoke = installBridge();
      Logger.error(saving, value);
      expect(records(invoke)).toEqual([[5, saving]]);
    },
  );

  it("sends only level, message and the caller's location", () => {
    const invoke = installBridge();
    Logger.info("a");
    Logger.error("b", new Error("c"));
    Logger.error("d", "failed");
    const sent = invoke.mock.calls.map(([, args]) => args);
    expect(sent).toHaveLength(7);
    for (const args of sent) expect(Object.keys(args)).toEqual(["level", "message", "location"]);
    // Every record points at this file (the caller), not at the Logger, whatever record it is.
    for (const { location } of sent) expect(location).toMatch(/^\S.*@.*logger\.test\.ts:\d+:\d+$/);
    const lines = sent.map(({ location }) => Number(String(location).split(":").at(-2)));
    expect(lines).toEqual([1, 2, 2, 2, 2, 3, 3].map((n) => lines[0] + n - 1));
  });

  it("leaves the location out when the stack has none", () => {
    const invoke = installBridge();
    const limit = Error.stackTraceLimit;
    Error.stackTraceLimit = 0;
    try {
      Logger.info("a");
    } finally {
      Error.stackTraceLimit = limit;
    }
    expect(invoke).toHaveBeenCalledExactlyOnceWith("log_write", { level: 3, message: "a" });
    expect(Object.keys(invoke.mock.calls[0][1])).toEqual(["level", "message"]);
  });

  it("returns at once, neither waiting for nor catching the write", () => {
    const pending = new Promise<unknown>(() => {});
    const then = vi.spyOn(pending, "then");
    // A plain function: a vi.fn would itself call then to track the result.
    const invoke = () => pending;
    vi.stubGlobal("__LARK_GATE__", { invoke, label: "main" });
    expect(Logger.info("a")).toBeUndefined();
    expect(Logger.error("b", new Error("c"))).toBeUndefined();
    // .catch and await both go through then.
    expect(then).not.toHaveBeenCalled();
  });
});

describe("locationFromStack", () => {
  const v8 = (...frames: string[]) => ["Error", ...frames.map((frame) => `    at ${frame}`)].join("\n");
  // The frames of write and info/error, above the caller's.
  const inV8Logger = [
    "write (http://lark.test/assets/RulesDB-a1.js:1:100)",
    "Object.info (http://lark.test/assets/RulesDB-a1.js:1:200)",
  ];
  const webkit = (...frames: string[]) => frames.join("\n");
  const inWebKitLogger = [
    "write@http://lark.test/assets/RulesDB-a1.js:1:100",
    "info@http://lark.test/assets/RulesDB-a1.js:1:200",
  ];

  it.each([
    { name: "no stack", stack: undefined, location: undefined },
    { name: "empty stack", stack: "", location: undefined },
    {
      name: "V8, named caller",
      stack: v8(...inV8Logger, "saveRules (http://lark.test/assets/settings-b2.js:3:14)", "next (x.js:1:1)"),
      location: "saveRules@http://lark.test/assets/settings-b2.js:3:14",
    },
    {
      name: "V8, method and async callers keep their full name",
      stack: v8(...inV8Logger, "async Store.load (http://lark.test/a.js:10:2)"),
      location: "async Store.load@http://lark.test/a.js:10:2",
    },
    {
      name: "V8, anonymous caller",
      stack: v8(...inV8Logger, "http://lark.test/assets/main-c3.js:5:7"),
      location: "<anonymous>@http://lark.test/assets/main-c3.js:5:7",
    },
    { name: "V8, fewer than four lines", stack: v8(...inV8Logger), location: undefined },
    { name: "V8, blank fourth line", stack: v8(...inV8Logger, ""), location: undefined },
    {
      name: "V8, frame without a position",
      stack: v8(...inV8Logger, "Array.forEach (<anonymous>)"),
      location: undefined,
    },
    {
      name: "V8, URL with @",
      stack: v8(...inV8Logger, "saveRules (https://user@lark.test/a.js:3:4)"),
      location: "saveRules@https://user@lark.test/a.js:3:4",
    },
    {
      name: "WebKit, named caller",
      stack: webkit(...inWebKitLogger, "saveRules@http://lark.test/assets/settings-b2.js:3:14", "global code@x.js:1:1"),
      location: "saveRules@http://lark.test/assets/settings-b2.js:3:14",
    },
    {
      name: "WebKit, native and anonymous frames skipped",
      stack: webkit(
        "write@r.js:1:1",
        "@r.js:1:5",
        "forEach@[native code]",
        "error@r.js:2:1",
        "onSave@http://lark.test/s.js:9:9",
      ),
      location: "onSave@http://lark.test/s.js:9:9",
    },
    {
      name: "WebKit, module code caller",
      stack: webkit(...inWebKitLogger, "module code@http://lark.test/main.js:1:20"),
      location: "module code@http://lark.test/main.js:1:20",
    },
    {
      name: "WebKit, fewer than three kept lines",
      stack: webkit(...inWebKitLogger, "@http://lark.test/main.js:1:1", "map@[native code]", ""),
      location: undefined,
    },
    {
      name: "WebKit, URL with @",
      stack: webkit(...inWebKitLogger, "saveRules@https://user@lark.test/a.js:3:4"),
      location: "saveRules@https://user@lark.test/a.js:3:4",
    },
    {
      name: "WebKit, empty parts dropped",
      stack: webkit(...inWebKitLogger, "saveRules@@a.js:3:4@"),
      location: "saveRules@a.js:3:4",
    },
  ])("$name", ({ stack, location }) => {
    expect(locationFromStack(stack)).toBe(location);
  });
});

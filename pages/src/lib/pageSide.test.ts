import { afterEach, describe, expect, it, vi } from "vitest";
import { settle } from "@/test/fixtures";
import { loadPageSide } from "@/test/pageSide";

afterEach(() => {
  vi.useRealTimers();
});

describe("invoke", () => {
  it("holds calls made before the message handler exists and sends them in call order once it does", async () => {
    vi.useFakeTimers();
    const page = loadPageSide({ connected: false });
    const args = { url: "https://a.example" };
    void page.bridge.invoke("first", args);
    void page.bridge.invoke("second");
    args.url = "changed after the call";

    vi.advanceTimersByTime(200);
    expect(page.postMessage).not.toHaveBeenCalled();

    page.connect();
    // Made after the handler appeared but before the next check: must not overtake the held ones.
    void page.bridge.invoke("third", { n: 3 });
    expect(page.postMessage).not.toHaveBeenCalled();
    vi.advanceTimersByTime(50);
    await vi.advanceTimersByTimeAsync(0);

    expect(page.sent()).toEqual([
      { cmd: "first", args: { url: "https://a.example" } },
      { cmd: "second", args: {} },
      { cmd: "third", args: { n: 3 } },
    ]);
    // The readiness check stops once the calls are out.
    expect(vi.getTimerCount()).toBe(0);
  });

  it("answers held calls once they are sent", async () => {
    vi.useFakeTimers();
    const page = loadPageSide({ connected: false });
    const answer = page.bridge.invoke("version");
    page.connect();
    await vi.advanceTimersByTimeAsync(50);
    page.calls[0].answer(true, "1.2.0");
    await expect(answer).resolves.toBe("1.2.0");
  });

  it.each([
    { name: "resolves with the value of an ok answer", ok: true, value: { rules: [1, 2] } },
    { name: "resolves with a null value", ok: true, value: null },
    { name: "rejects with exactly the error text", ok: false, value: "Command nope not found" },
    { name: "rejects with a structured error as it is", ok: false, value: { code: 7, text: "locked" } },
  ])("$name", async ({ ok, value }) => {
    const page = loadPageSide();
    const call = page.bridge.invoke("nope");
    page.calls[0].answer(ok, value);
    const outcome = await call.then(
      (resolved) => ({ resolved }),
      (rejected: unknown) => ({ rejected }),
    );
    expect(outcome).toEqual(ok ? { resolved: value } : { rejected: value });
  });

  it("rejects instead of throwing when postMessage throws", async () => {
    const page = loadPageSide();
    const failure = new Error("handler gone");
    page.postMessage.mockImplementationOnce(() => {
      throw failure;
    });
    let call: Promise<unknown> | undefined;
    expect(() => (call = page.bridge.invoke("x"))).not.toThrow();
    await expect(call).rejects.toBe(failure);
  });

  it.each([
    { name: "a function", args: () => 1 },
    { name: "a BigInt inside", args: { n: 1n } },
  ])("rejects arguments without a JSON form ($name) and posts nothing", async ({ args }) => {
    const page = loadPageSide();
    await expect(page.bridge.invoke("x", args as never)).rejects.toMatchObject({ name: "TypeError" });
    expect(page.postMessage).not.toHaveBeenCalled();
  });

  it("posts a command name needing escapes intact", () => {
    const page = loadPageSide();
    void page.bridge.invoke('a"\\b\u2028', { s: "</script>" });
    expect(page.sent()).toEqual([{ cmd: 'a"\\b\u2028', args: { s: "</script>" } }]);
  });

  it("sends arguments in their JSON form, with Channels as __CHANNEL__:<id>", () => {
    const page = loadPageSide();
    const channel = new page.bridge.Channel();
    void page.bridge.invoke("watch", { on: channel, list: [channel], when: new Date(0), gone: undefined });
    expect(page.sent()).toEqual([
      {
        cmd: "watch",
        args: {
          on: `__CHANNEL__:${channel.id}`,
          list: [`__CHANNEL__:${channel.id}`],
          when: "1970-01-01T00:00:00.000Z",
        },
      },
    ]);
    // A structured clone would have kept the object; the native side needs the text.
    expect(typeof (page.calls[0].args as { on: unknown }).on).toBe("string");
  });
});

describe("callbacks", () => {
  it("delivers values by id, keeps plain callbacks and drops once-callbacks after one call", () => {
    const { bridge } = loadPageSide();
    const kept = vi.fn();
    const once = vi.fn();
    const keptId = bridge.transformCallback(kept);
    const onceId = bridge.transformCallback(once, true);

    for (const id of [keptId, onceId])
      expect(id).toSatisfy((n: number) => Number.isInteger(n) && n >= 0 && n <= 0xffffffff);
    bridge.runCallback(keptId, "a");
    bridge.runCallback(keptId, "b");
    bridge.runCallback(onceId, 1);
    bridge.runCallback(onceId, 2);

    expect(kept.mock.calls).toEqual([["a"], ["b"]]);
    expect(once.mock.calls).toEqual([[1]]);
  });

  it("stops delivering after unregisterCallback and ignores unknown ids", () => {
    const { bridge } = loadPageSide();
    const fn = vi.fn();
    const id = bridge.transformCallback(fn);
    bridge.unregisterCallback(id);
    expect(() => bridge.runCallback(id, "late")).not.toThrow();
    expect(() => bridge.runCallback(123, "nobody")).not.toThrow();
    expect(fn).not.toHaveBeenCalled();
  });

  it("draws a new id when the random one is taken", () => {
    const page = loadPageSide();
    const draws = [7, 7, 9];
    vi.spyOn(page.win.crypto, "getRandomValues").mockImplementation((array) => {
      (array as Uint32Array)[0] = draws.shift()!;
      return array;
    });
    const first = vi.fn();
    const second = vi.fn();
    expect(page.bridge.transformCallback(first)).toBe(7);
    expect(page.bridge.transformCallback(second)).toBe(9);
    page.bridge.runCallback(7, "x");
    expect(first).toHaveBeenCalledOnce();
    expect(second).not.toHaveBeenCalled();
  });
});

describe("Channel", () => {
  function openChannel() {
    const page = loadPageSide();
    const channel = new page.bridge.Channel();
    const got: unknown[] = [];
    channel.onmessage = (message) => got.push(message);
    const push = (packet: unknown) => page.bridge.runCallback(channel.id, packet);
    return { page, channel, got, push };
  }
  const m = (index: number) => ({ index, message: `m${index}` });
  const end = (index: number) => ({ index, end: true });

  it.each([
    { name: "in order", packets: [m(0), m(1), m(2), end(3)] },
    { name: "2, 0, 1, end", packets: [m(2), m(0), m(1), end(3)] },
    { name: "end first", packets: [end(3), m(2), m(1), m(0)] },
    { name: "with repeats", packets: [m(1), m(1), m(0), m(0), m(2), end(3), m(2)] },
  ])("delivers each message once and in index order: $name", ({ packets }) => {
    const { got, push } = openChannel();
    for (const packet of packets) push(packet);
    expect(got).toEqual(["m0", "m1", "m2"]);

    // Ended: the callback is gone, so a later index reaches nobody.
    push(m(4));
    expect(got).toEqual(["m0", "m1", "m2"]);
  });

  it("keeps the callback until every message before the end has arrived", () => {
    const { got, push } = openChannel();
    push(end(2));
    push(m(1));
    push(m(0));
    expect(got).toEqual(["m0", "m1"]);
  });

  it("hands raw bytes over as an ArrayBuffer", () => {
    const { got, push } = openChannel();
    push({ index: 0, raw: [0, 1, 255] });
    expect(Object.prototype.toString.call(got[0])).toBe("[object ArrayBuffer]");
    expect([...new Uint8Array(got[0] as ArrayBuffer)]).toEqual([0, 1, 255]);
  });

  it.each([
    { name: "a message", answer: { message: { big: "x".repeat(10) } }, expected: { big: "x".repeat(10) } },
    { name: "raw bytes", answer: { raw: [4, 2] }, expected: [4, 2] },
  ])("fetches $name too large to push, holding later messages back until it is in", async ({ answer, expected }) => {
    const { page, channel, got, push } = openChannel();
    push({ index: 0, fetch: true });
    push(m(1));
    push(end(2));

    expect(page.sent()).toEqual([{ cmd: "__channel_fetch", args: { channel: channel.id, index: 0 } }]);
    expect(got).toEqual([]);

    page.calls[0].answer(true, answer);
    await settle();
    const first = got[0] instanceof page.win.ArrayBuffer ? [...new Uint8Array(got[0] as ArrayBuffer)] : got[0];
    expect([first, ...got.slice(1)]).toEqual([expected, "m1"]);
  });

  it("fetches one message at a time, in order", async () => {
    const { page, channel, got, push } = openChannel();
    push({ index: 1, fetch: true });
    push({ index: 0, fetch: true });
    expect(page.sent()).toEqual([{ cmd: "__channel_fetch", args: { channel: channel.id, index: 0 } }]);

    page.calls[0].answer(true, { message: "a" });
    await settle();
    expect(page.sent()).toHaveLength(2);
    expect(page.calls[1].args).toEqual({ channel: channel.id, index: 1 });
    page.calls[1].answer(true, { message: "b" });
    await settle();
    expect(got).toEqual(["a", "b"]);
  });

  it("skips a message whose fetch failed, logs it, and goes on", async () => {
    const { page, got, push } = openChannel();
    const logged = vi.spyOn(page.win.console, "error").mockImplementation(() => {});
    push({ index: 0, fetch: true });
    push(m(1));
    page.calls[0].answer(false, "message expired");
    await settle();
    expect(got).toEqual(["m1"]);
    expect(logged).toHaveBeenCalledWith(expect.stringContaining("lost message 0"), "message expired");
  });

  it("queues messages until onmessage is set, then hands them over in order", () => {
    const page = loadPageSide();
    const channel = new page.bridge.Channel();
    page.bridge.runCallback(channel.id, m(1));
    page.bridge.runCallback(channel.id, m(0));
    page.bridge.runCallback(channel.id, end(2));

    const got: unknown[] = [];
    channel.onmessage = (message) => got.push(message);
    expect(got).toEqual(["m0", "m1"]);
  });

  it("keeps queued messages ahead of one that arrives while they are handed over", () => {
    const page = loadPageSide();
    const channel = new page.bridge.Channel();
    page.bridge.runCallback(channel.id, m(0));
    page.bridge.runCallback(channel.id, m(1));
    const got: unknown[] = [];
    channel.onmessage = (message) => {
      got.push(message);
      if (message === "m0") page.bridge.runCallback(channel.id, m(2));
    };
    expect(got).toEqual(["m0", "m1", "m2"]);
  });

  it("keeps delivering after a handler throws, reporting the error", () => {
    const { page, channel, push } = openChannel();
    const reportError = vi.fn();
    Object.assign(page.win, { reportError });
    const failure = new Error("handler bug");
    const got: unknown[] = [];
    channel.onmessage = (message) => {
      got.push(message);
      if (message === "m0") throw failure;
    };
    push(m(0));
    push(m(1));
    expect(got).toEqual(["m0", "m1"]);
    expect(reportError).toHaveBeenCalledExactlyOnceWith(failure);
  });

  it("keeps channels apart", () => {
    const page = loadPageSide();
    const [a, b] = [new page.bridge.Channel(), new page.bridge.Channel()];
    const got: unknown[] = [];
    a.onmessage = (message) => got.push(["a", message]);
    b.onmessage = (message) => got.push(["b", message]);
    expect(a.id).not.toBe(b.id);
    page.bridge.runCallback(b.id, m(0));
    page.bridge.runCallback(a.id, { index: 0, message: "x" });
    expect(got).toEqual([
      ["b", "m0"],
      ["a", "x"],
    ]);
  });
});

describe("Resource", () => {
  it("keeps its rid read-only and closes through resource_close", () => {
    const page = loadPageSide();
    const resource = new page.bridge.Resource(42);
    expect(() => {
      (resource as { rid: number }).rid = 1;
    }).toThrow(TypeError);
    void resource.close();
    expect(page.sent()).toEqual([{ cmd: "resource_close", args: { rid: 42 } }]);
  });
});

describe("links", () => {
  function clickLink(attributes: Record<string, string>, init: MouseEventInit = {}) {
    const page = loadPageSide();
    const doc = page.win.document;
    const link = doc.createElement("a");
    for (const [name, value] of Object.entries(attributes)) link.setAttribute(name, value);
    const inner = doc.createElement("span");
    link.append(inner);
    doc.body.append(link);

    let prevented: boolean | undefined;
    // Runs last; records the outcome and keeps jsdom from trying to navigate.
    page.win.addEventListener("click", (event) => {
      prevented = event.defaultPrevented;
      event.preventDefault();
    });
    inner.dispatchEvent(new page.win.MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
    return { prevented, sent: page.sent() };
  }

  it.each([
    { href: "https://example.org/a?b#c", opened: "https://example.org/a?b#c" },
    { href: "http://example.org", opened: "http://example.org/" },
    { href: "mailto:someone@example.org", opened: "mailto:someone@example.org" },
    { href: "tel:+15551234", opened: "tel:+15551234" },
    { href: "/docs/help", opened: "https://lark.test/docs/help" },
  ])("opens a _blank link to $href with the system handler", ({ href, opened }) => {
    expect(clickLink({ href, target: "_blank" })).toEqual({
      prevented: true,
      sent: [{ cmd: "shell_open", args: { path: opened } }],
    });
  });

  it("needs no modifier key and ignores held ones", () => {
    expect(
      clickLink({ href: "https://example.org", target: "_blank" }, { ctrlKey: true, shiftKey: true }).sent,
    ).toEqual([{ cmd: "shell_open", args: { path: "https://example.org/" } }]);
  });

  it.each<{ name: string; attributes: Record<string, string> }>([
    { name: "a link without target", attributes: { href: "https://example.org" } },
    { name: "a _self link", attributes: { href: "https://example.org", target: "_self" } },
    { name: "an ftp: link", attributes: { href: "ftp://example.org/f", target: "_blank" } },
    { name: "a javascript: link", attributes: { href: "javascript:void(0)", target: "_blank" } },
    { name: "an anchor without href", attributes: { target: "_blank" } },
  ])("leaves $name alone", ({ attributes }) => {
    expect(clickLink(attributes)).toEqual({ prevented: false, sent: [] });
  });

  it("leaves clicks of other buttons alone", () => {
    expect(clickLink({ href: "https://example.org", target: "_blank" }, { button: 1 })).toEqual({
      prevented: false,
      sent: [],
    });
  });
});

describe("drag region", () => {
  type Step = [type: "mousedown" | "mouseup", detail: number, x: number, y: number, where?: "region" | "outside"];

  function press(steps: Step[], button = 0) {
    const page = loadPageSide();
    const doc = page.win.document;
    doc.body.innerHTML = '<div data-drag-region=""><span id="inside"></span></div><p id="outside"></p>';
    for (const [type, detail, clientX, clientY, where = "region"] of steps) {
      const target = doc.getElementById(where === "region" ? "inside" : "outside")!;
      target.dispatchEvent(new page.win.MouseEvent(type, { bubbles: true, button, detail, clientX, clientY }));
    }
    return page.sent().map(({ cmd }) => cmd);
  }

  it.each<{ name: string; steps: Step[]; sent: string[] }>([
    { name: "a press starts dragging", steps: [["mousedown", 1, 5, 5]], sent: ["window_start_dragging"] },
    {
      name: "a double click in place toggles maximize",
      steps: [
        ["mousedown", 1, 5, 5],
        ["mouseup", 1, 5, 5],
        ["mousedown", 2, 5, 5],
        ["mouseup", 2, 5, 5],
      ],
      sent: ["window_start_dragging", "window_toggle_maximize"],
    },
    {
      name: "a second click released elsewhere does not toggle",
      steps: [
        ["mousedown", 1, 5, 5],
        ["mouseup", 1, 5, 5],
        ["mousedown", 2, 5, 5],
        ["mouseup", 2, 40, 5],
      ],
      sent: ["window_start_dragging"],
    },
    {
      name: "a second press outside the region does not toggle",
      steps: [
        ["mousedown", 2, 5, 5, "outside"],
        ["mouseup", 2, 5, 5],
      ],
      sent: [],
    },
    {
      name: "a release of a single click never toggles",
      steps: [
        ["mousedown", 2, 5, 5],
        ["mouseup", 1, 5, 5],
        ["mouseup", 2, 5, 5],
      ],
      sent: [],
    },
    {
      name: "a press elsewhere in between cancels the double click",
      steps: [
        ["mousedown", 2, 5, 5],
        ["mousedown", 2, 5, 5, "outside"],
        ["mouseup", 2, 5, 5],
      ],
      sent: [],
    },
    { name: "presses outside the region are left alone", steps: [["mousedown", 1, 5, 5, "outside"]], sent: [] },
  ])("$name", ({ steps, sent }) => {
    expect(press(steps)).toEqual(sent);
  });

  it("ignores other buttons", () => {
    expect(
      press(
        [
          ["mousedown", 1, 5, 5],
          ["mousedown", 2, 5, 5],
          ["mouseup", 2, 5, 5],
        ],
        2,
      ),
    ).toEqual([]);
  });

  it("swallows failures of the window commands", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      const page = loadPageSide();
      const region = page.win.document.createElement("div");
      region.setAttribute("data-drag-region", "");
      page.win.document.body.append(region);
      region.dispatchEvent(new page.win.MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
      region.dispatchEvent(new page.win.MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
      region.dispatchEvent(new page.win.MouseEvent("mouseup", { bubbles: true, button: 0, detail: 2 }));
      expect(page.calls.map((call) => call.cmd)).toEqual(["window_start_dragging", "window_toggle_maximize"]);
      for (const call of page.calls) call.answer(false, "no window");
      await settle();
      await settle();
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off("unhandledRejection", unhandled);
    }
  });
});

describe("the global", () => {
  it("carries the window's label and cannot be replaced or changed", () => {
    const { win, bridge } = loadPageSide({ label: 'settings "2"' });
    expect(bridge.label).toBe('settings "2"');
    expect(Object.isFrozen(bridge)).toBe(true);
    expect(Object.getOwnPropertyDescriptor(win, "__LARK_GATE__")).toMatchObject({
      writable: false,
      configurable: false,
    });
    expect(() => {
      (win as { __LARK_GATE__: unknown }).__LARK_GATE__ = {};
    }).toThrow(TypeError);
    expect(() => {
      (bridge as { invoke: unknown }).invoke = () => {};
    }).toThrow(TypeError);
    expect(win.__LARK_GATE__).toBe(bridge);
  });

  it("survives a second injection, keeping the first bridge and one set of page listeners", () => {
    const page = loadPageSide();
    expect(() => page.inject()).not.toThrow();
    expect(page.win.__LARK_GATE__).toBe(page.bridge);

    const link = page.win.document.createElement("a");
    link.href = "https://example.org/";
    link.target = "_blank";
    page.win.document.body.append(link);
    link.dispatchEvent(new page.win.MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
    expect(page.sent()).toEqual([{ cmd: "shell_open", args: { path: "https://example.org/" } }]);
  });
});

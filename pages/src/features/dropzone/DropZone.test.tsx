import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DROPPED_MS, DropZone, STATUS_MS } from "./DropZone";
import { channelBridge, deferred, unhandledRejections } from "@/test/channelBridge";
import { settle } from "@/test/fixtures";
import { fakeBridge } from "@/test/fakeBridge";
import { decision, nativeSide } from "@/test/nativeSide";

describe("DropZone", () => {
  it("is one element marked as the window drag region, showing an icon and telling what it is", () => {
    const { container } = render(<DropZone />);
    expect(container.children).toHaveLength(1);
    const zone = container.firstElementChild!;
    expect(zone).toHaveAttribute("data-drag-region");
    // The web view shows the title as the pointer's tooltip.
    expect(zone).toHaveAttribute("title", "Drop a link here");
    expect(zone.querySelector("svg")).not.toBeNull();
    // Nothing to say before the first drop.
    expect(zone.querySelector("[role=status]")).toBeNull();
  });

  it("cancels the default dragover so drops are accepted", () => {
    const { container } = render(<DropZone />);
    // fireEvent returns false once a handler called preventDefault.
    expect(fireEvent.dragOver(container.firstElementChild!)).toBe(false);
  });
});

describe("feedback", () => {
  const zone = () => document.querySelector(".drop-zone")!;
  const link = (list = "https://example.com/") => ({ dataTransfer: transfer(uriList, list) });
  const files = { dataTransfer: transfer(["Files"], "") };

  it("marks the zone while a link is over it, and not once it has left or been dropped", () => {
    fakeBridge(nativeSide());
    render(<DropZone />);
    fireEvent.dragEnter(zone(), link());
    expect(zone()).toHaveAttribute("data-drag-over", "true");
    fireEvent.dragLeave(zone());
    expect(zone()).not.toHaveAttribute("data-drag-over");
    fireEvent.dragOver(zone(), link());
    expect(zone()).toHaveAttribute("data-drag-over", "true");
    fireEvent.drop(zone(), link());
    expect(zone()).not.toHaveAttribute("data-drag-over");
  });

  it("does not mark the zone for a drag without a link, which still may be dropped", () => {
    render(<DropZone />);
    expect(fireEvent.dragOver(zone(), files)).toBe(false);
    expect(zone()).not.toHaveAttribute("data-drag-over");
  });

  describe("after a drop", () => {
    beforeEach(() => {
      vi.useFakeTimers();
      fakeBridge(nativeSide());
    });
    afterEach(() => {
      vi.useRealTimers();
    });

    it("confirms a taken link for a moment, started again by a second drop", () => {
      render(<DropZone />);
      fireEvent.drop(zone(), link());
      expect(zone()).toHaveAttribute("data-dropped", "true");
      act(() => vi.advanceTimersByTime(DROPPED_MS - 100));
      fireEvent.drop(zone(), link());
      act(() => vi.advanceTimersByTime(DROPPED_MS - 1));
      expect(zone()).toHaveAttribute("data-dropped", "true");
      act(() => vi.advanceTimersByTime(1));
      expect(zone()).not.toHaveAttribute("data-dropped");
    });
  });

  it.each([
    { name: "files", event: files },
    { name: "text that is no link", event: link("hello") },
    { name: "plain words", event: { dataTransfer: transfer(["text/plain"], "", "call Bob: at 5") } },
  ])("confirms nothing for $name, and says it is not a link", async ({ event }) => {
    const unhandled = unhandledRejections();
    fakeBridge(nativeSide());
    render(<DropZone />);
    fireEvent.drop(zone(), event);
    expect(zone()).not.toHaveAttribute("data-dropped");
    await settle();
    expect(await screen.findByRole("status")).toHaveTextContent("Not a link");
    expect(unhandled).toEqual([]);
  });
});

// jsdom has no DataTransfer. Another format answers with a link too, so reading the wrong one shows.
function transfer(types: string[], list: string, plain = "https://other.example/") {
  return {
    types,
    getData: (format: string) =>
      format === "text/uri-list" ? list : format === "text/plain" ? plain : "https://wrong.example/",
  };
}

const uriList = ["text/uri-list"];

interface Row {
  name: string;
  /** The dropped URI list; the types are the formats on offer, null for a drop without data. */
  list?: string;
  types?: string[] | null;
  /** The application the engine decides on; null for the default handler. */
  application?: string | null;
  /** The host named in the lookup record, and the arguments of `open`; none when nothing opens. */
  host?: string;
  args?: string[];
  /** The drop's text/plain. */
  plain?: string;
}

describe("dropping on the zone", () => {
  it.each([
    {
      name: "a CRLF list: its first link",
      list: "https://example.com/a\r\nhttps://example.org/b\r\n",
      host: "example.com",
      args: ["https://example.com/a"],
    },
    {
      name: "three links: the first only",
      list: "https://one.example/\nhttps://two.example/\nhttps://three.example/",
      host: "one.example",
      args: ["https://one.example/"],
    },
    {
      name: "blanks around the link: trimmed",
      list: " \thttps://example.com/ \n",
      host: "example.com",
      args: ["https://example.com/"],
    },
    {
      name: "a port that is not the default: kept in the host",
      list: "https://example.com:8443/",
      host: "example.com:8443",
      args: ["https://example.com:8443/"],
    },
    {
      name: "the scheme's default port: left out of the host, kept in the link",
      list: "https://example.com:443/",
      host: "example.com",
      args: ["https://example.com:443/"],
    },
    {
      name: "capitals: a lower-case host, the link as dropped",
      list: "https://EXAMPLE.com/Path",
      host: "example.com",
      args: ["https://EXAMPLE.com/Path"],
    },
    {
      name: "an international name: the punycode host",
      list: "https://bücher.example/",
      host: "xn--bcher-kva.example",
      args: ["https://bücher.example/"],
    },
    { name: "a mailto link: an empty host", list: "mailto:x@y", host: "", args: ["mailto:x@y"] },
    {
      name: "a matching rule: in its application",
      application: "Firefox",
      args: ["-a", "Firefox", "https://example.com/"],
    },
    {
      name: "an application name with spaces: one argument",
      application: "Google Chrome",
      args: ["-a", "Google Chrome", "https://example.com/"],
    },
    { name: "a rule without application: the link alone", application: "", args: ["https://example.com/"] },
    { name: "files: nothing", types: ["Files"] },
    {
      name: "plain text that is a link: that link",
      types: ["text/plain"],
      plain: " https://example.org/x\n",
      host: "example.org",
      args: ["https://example.org/x"],
    },
    { name: "plain text of words: nothing", types: ["text/plain"], plain: "hello there" },
    { name: "plain text with a colon, parsed as a URL: nothing", types: ["text/plain"], plain: "Note: call Bob" },
    { name: "plain text without a scheme: nothing", types: ["text/plain"], plain: "example.com" },
    {
      name: "both: the URI list wins",
      types: ["text/plain", "text/uri-list"],
      host: "example.com",
      args: ["https://example.com/"],
    },
    { name: "no data at all: nothing", types: null },
    { name: "a bare word: nothing", list: "hello" },
    {
      name: "comments first: skipped, the first link opens",
      list: "# from the browser\r\n\r\n#another\r\nhttps://example.com/",
      host: "example.com",
      args: ["https://example.com/"],
    },
    { name: "only a comment: nothing", list: "# https://example.com/" },
    { name: "an empty list: nothing", list: "" },
  ] as Row[])("$name", async (row) => {
    const {
      list = "https://example.com/",
      types = uriList,
      application = null,
      host = "example.com",
      args,
      plain,
    } = row;
    const unhandled = unhandledRejections();
    // Without a rule the link goes to the fallback, which here leaves the choice to the opener.
    const bridge = fakeBridge(nativeSide({ route_decide: (args) => decision(String(args.url), application) }));
    const { container } = render(<DropZone />);
    const dataTransfer = types === null ? undefined : transfer(types, list, plain);

    // Every drop is cancelled, else the web view would navigate to it.
    expect(fireEvent.drop(container.firstElementChild!, { dataTransfer })).toBe(false);
    await settle();

    if (args === undefined) {
      expect(bridge.commands()).toEqual([]);
      expect(bridge.logs()).toEqual([]);
    } else {
      // The engine gets the link exactly as dropped: it finds the host itself.
      const url = args.at(-1)!;
      const routed = bridge.commands().filter(({ cmd }) => cmd === "route_decide" || cmd === "shell_execute");
      expect(routed).toEqual([
        { cmd: "route_decide", args: { url } },
        { cmd: "shell_execute", args: { program: "open", args, options: {} } },
      ]);
      expect(bridge.logs()).toEqual([
        [3, `Get Matching Rules with URL ${host}`],
        [3, `${url},${args.length === 3 ? args[1] : ""}`],
      ]);
    }
    expect(unhandled).toEqual([]);
  });

  it("opens the link as if no rule matched when the engine cannot decide, and logs why", async () => {
    const bridge = fakeBridge(
      nativeSide({
        route_decide: () => {
          throw "no such table: rules";
        },
      }),
    );
    const { container } = render(<DropZone />);
    fireEvent.drop(container.firstElementChild!, { dataTransfer: transfer(uriList, "https://example.com/") });
    await settle();
    expect(
      bridge
        .commands()
        .filter(({ cmd }) => cmd !== "recent_record")
        .at(-1),
    ).toEqual({
      cmd: "shell_execute",
      args: { program: "open", args: ["https://example.com/"], options: {} },
    });
    expect(bridge.logs()).toEqual([
      [3, "Get Matching Rules with URL example.com"],
      [5, "Error while fetching matching rules"],
      [5, "no such table: rules"],
      [3, "https://example.com/,"],
    ]);
  });
});

describe("what the zone says", () => {
  const status = () => screen.queryByRole("status");
  const dropLink = (url = "https://example.com/") =>
    fireEvent.drop(document.querySelector(".drop-zone")!, { dataTransfer: transfer(uriList, url) });
  const failing = () => {
    throw "no such program";
  };

  it.each([
    {
      name: "a rule's application: named",
      side: { route_decide: ({ url }: Args) => decision(String(url), "Firefox Web Browser") },
      says: "Opened in Firefox Web Browser",
      tone: "done",
    },
    {
      name: "no rule, the stored fallback: named",
      side: { store_get: ({ key }: Args) => (key === "fallbackApplication" ? ["Chromium", true] : [null, false]) },
      says: "Opened in Chromium",
      tone: "done",
    },
    { name: "no rule, no fallback: the opener's choice", side: {}, says: "Opened in the default app", tone: "done" },
    {
      name: "no rule, asking: the picker",
      side: { store_get: ({ key }: Args) => (key === "whenNoRuleMatches" ? ["ask", true] : [null, false]) },
      says: "No rule: asked",
      tone: "done",
    },
    {
      name: "the picker cannot show: opened all the same",
      side: {
        store_get: ({ key }: Args) => (key === "whenNoRuleMatches" ? ["ask", true] : [null, false]),
        handler_show_picker: failing,
      },
      says: "Opened in the default app",
      tone: "done",
    },
    {
      name: "the opener refuses (application gone)",
      side: { shell_execute: () => ({ code: 2, signal: null, stdout: "", stderr: "no application named x" }) },
      says: "Could not open",
      tone: "error",
    },
    { name: "the opener cannot start", side: { shell_execute: failing }, says: "Could not open", tone: "error" },
  ] as { name: string; side: Record<string, (args: Args) => unknown>; says: string; tone: string }[])(
    "after a drop: $name",
    async ({ side, says, tone }) => {
      fakeBridge(nativeSide(side));
      render(<DropZone />);
      dropLink();
      const said = await screen.findByRole("status");
      expect(said).toHaveTextContent(says);
      expect(said).toHaveAttribute("data-tone", tone);
    },
  );

  it("stays for a while, then clears; a new drop says its own", async () => {
    vi.useFakeTimers();
    try {
      fakeBridge(
        nativeSide({ route_decide: ({ url }) => decision(String(url), String(url).includes("a.") ? "A" : "B") }),
      );
      render(<DropZone />);
      dropLink("https://a.example/");
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(status()).toHaveTextContent("Opened in A");
      await act(() => vi.advanceTimersByTimeAsync(STATUS_MS - 101));
      dropLink("https://b.example/");
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(status()).toHaveTextContent("Opened in B");
      // Counted from the second drop, not the first.
      await act(() => vi.advanceTimersByTimeAsync(STATUS_MS - 2));
      expect(status()).toHaveTextContent("Opened in B");
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(status()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("tells the latest drop, not an earlier one that ends after it", async () => {
    const slow = deferred();
    const bridge = fakeBridge(
      nativeSide({
        route_decide: ({ url }) => (String(url).includes("slow") ? slow.promise : decision(String(url), "Fast App")),
      }),
    );
    render(<DropZone />);
    dropLink("https://slow.example/");
    dropLink("https://fast.example/");
    expect(await screen.findByRole("status")).toHaveTextContent("Opened in Fast App");
    slow.resolve(decision("https://slow.example/", "Slow App"));
    await vi.waitFor(() => expect(bridge.commands().filter(({ cmd }) => cmd === "shell_execute")).toHaveLength(2));
    await settle();
    expect(status()).toHaveTextContent("Opened in Fast App");
  });
});

describe("pasting on the zone", () => {
  const status = () => screen.queryByRole("status");
  const opened = (bridge: ReturnType<typeof fakeBridge>) =>
    bridge
      .commands()
      .filter(({ cmd }) => cmd === "shell_execute")
      .map(({ args }) => args.args);

  it.each([
    {
      name: "a link: routed like a drop",
      clipboard: "https://example.com/p",
      opens: [["https://example.com/p"]],
      says: "Opened in the default app",
    },
    {
      name: "a link with blanks around: trimmed",
      clipboard: "\n https://example.com/p \n",
      opens: [["https://example.com/p"]],
      says: "Opened in the default app",
    },
    { name: "words", clipboard: "hello world", opens: [], says: "Not a link" },
    {
      name: "two links: not one link",
      clipboard: "https://a.example/\nhttps://b.example/",
      opens: [],
      says: "Not a link",
    },
    { name: "no text (an image)", clipboard: null, opens: [], says: "Not a link" },
    {
      name: "an unreadable clipboard",
      clipboard: () => {
        throw "the clipboard holds more text than a link";
      },
      opens: [],
      says: "Not a link",
    },
  ])("Ctrl+V with $name", async ({ clipboard, opens, says }) => {
    const bridge = fakeBridge(
      nativeSide({ clipboard_read_text: typeof clipboard === "function" ? clipboard : () => clipboard }),
    );
    render(<DropZone />);
    // Cancelled: the web view has nothing to paste into here.
    expect(fireEvent.keyDown(window, { key: "v", ctrlKey: true })).toBe(false);
    expect(await screen.findByRole("status")).toHaveTextContent(says);
    expect(bridge.commands().filter(({ cmd }) => cmd === "clipboard_read_text")).toHaveLength(1);
    expect(opened(bridge)).toEqual(opens);
  });

  it.each([
    { name: "V alone", init: { key: "v" } },
    { name: "Ctrl+Shift+V", init: { key: "V", ctrlKey: true, shiftKey: true } },
    { name: "Ctrl+Alt+V", init: { key: "v", ctrlKey: true, altKey: true } },
    { name: "Ctrl+C", init: { key: "c", ctrlKey: true } },
  ])("ignores $name", async ({ init }) => {
    const bridge = fakeBridge(nativeSide({ clipboard_read_text: () => "https://example.com/" }));
    render(<DropZone />);
    fireEvent.keyDown(window, init);
    await settle();
    expect(bridge.commands()).toEqual([]);
    expect(status()).toBeNull();
  });

  it("takes Ctrl+V with caps lock on, and stops listening once the zone is gone", async () => {
    const bridge = fakeBridge(nativeSide({ clipboard_read_text: () => "https://example.com/" }));
    const { unmount } = render(<DropZone />);
    fireEvent.keyDown(window, { key: "V", ctrlKey: true });
    await screen.findByRole("status");
    expect(opened(bridge)).toEqual([["https://example.com/"]]);
    unmount();
    fireEvent.keyDown(window, { key: "v", ctrlKey: true });
    await settle();
    expect(opened(bridge)).toHaveLength(1);
  });
});

type Args = Record<string, unknown>;

describe("drop-zone entry", () => {
  it("mounts the drop zone", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    vi.spyOn(console, "log").mockImplementation(() => {});
    // A fresh page: it loads RulesDB, which opens the database first, then builds its tray.
    channelBridge(nativeSide());
    vi.resetModules();

    await act(() => import("@/entries/main"));

    expect(document.querySelectorAll("#root > [data-drag-region]")).toHaveLength(1);
  });

  it("carries the start-up mark a benchmark parses as the document's first script", async () => {
    const { readFile } = await import("node:fs/promises");
    const html = await readFile("index.html", "utf8"); // tests run from the pages folder
    const first = html.indexOf("<script");
    expect(html.slice(first, html.indexOf("</script>", first))).toMatch(
      /^<script>console\.info\(`lark-gate: first script \$\{Date\.now\(\)\}`\);$/,
    );
    expect(first).toBeLessThan(html.indexOf('<script type="module"'));
  });
});

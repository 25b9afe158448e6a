import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DROPPED_MS, DropZone } from "./DropZone";
import { channelBridge, unhandledRejections } from "@/test/channelBridge";
import { settle } from "@/test/fixtures";
import { fakeBridge } from "@/test/fakeBridge";
import { decision, nativeSide } from "@/test/nativeSide";

describe("DropZone", () => {
  it("is a single empty element marked as the window drag region", () => {
    const { container } = render(<DropZone />);
    expect(container.children).toHaveLength(1);
    const zone = container.firstElementChild!;
    expect(zone).toHaveAttribute("data-drag-region");
    expect(zone).toBeEmptyDOMElement();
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
  ])("confirms nothing for $name", async ({ event }) => {
    unhandledRejections();
    fakeBridge(nativeSide());
    render(<DropZone />);
    fireEvent.drop(zone(), event);
    expect(zone()).not.toHaveAttribute("data-dropped");
    await settle();
  });
});

// jsdom has no DataTransfer. Another format answers with a link too, so reading the wrong one shows.
function transfer(types: string[], list: string) {
  return { types, getData: (format: string) => (format === "text/uri-list" ? list : "https://other.example/") };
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
  /** Whether the drop fails as an unhandled rejection. */
  rejects?: boolean;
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
    { name: "plain text: nothing", types: ["text/plain"] },
    { name: "no data at all: nothing", types: null },
    { name: "a bare word: nothing", list: "hello", rejects: true },
    {
      name: "a comment first: nothing, the comment is not skipped",
      list: "# from the browser\r\nhttps://example.com/",
      rejects: true,
    },
    { name: "an empty list: nothing", list: "", rejects: true },
  ] as Row[])("$name", async (row) => {
    const { list = "https://example.com/", types = uriList, application = null, host = "example.com", args, rejects = false } = row;
    const unhandled = unhandledRejections();
    // Without a rule the link goes to the fallback, which here leaves the choice to the opener.
    const bridge = fakeBridge(nativeSide({ route_decide: (args) => decision(String(args.url), application) }));
    const { container } = render(<DropZone />);
    const dataTransfer = types === null ? undefined : transfer(types, list);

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
    // Text that is no URL fails uncaught, as a plain TypeError of the parser.
    expect(unhandled.map((reason) => (reason as Error).name)).toEqual(rejects ? ["TypeError"] : []);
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
    expect(bridge.commands().at(-1)).toEqual({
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
    expect(html.slice(first, html.indexOf("</script>", first))).toMatch(/^<script>console\.info\(`lark-gate: first script \$\{Date\.now\(\)\}`\);$/);
    expect(first).toBeLessThan(html.indexOf('<script type="module"'));
  });
});

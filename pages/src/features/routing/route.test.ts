import { describe, expect, it, vi } from "vitest";
import { settle } from "@/test/fixtures";
import { status } from "@/test/desktop";
import { fakeBridge } from "@/test/fakeBridge";
import { decision, nativeSide } from "@/test/nativeSide";

type Args = Record<string, unknown>;
type Side = Record<string, (args: Args) => unknown>;

const url = "https://news.example/today";
const open = (args: string[]) => ({ cmd: "shell_execute", args: { program: "open", args, options: {} } });
const fail = (text: string) => () => {
  throw text;
};

/** A native side whose settings.json holds `stored`. */
function storing(stored: Args, side: Side = {}): Side {
  return { store_get: ({ key }) => (String(key) in stored ? [stored[String(key)], true] : [null, false]), ...side };
}

/** Routes url through a fresh page module over the given native side; resolves once all is sent. */
async function route(side: Side, links = [url]) {
  const bridge = fakeBridge(nativeSide(side));
  vi.resetModules();
  const { routeLink } = await import("./route");
  for (const link of links) await routeLink(link);
  await settle();
  // What it sends to route; the recent links' record of the outcome is tested on its own.
  const sent = bridge.commands().filter(({ cmd }) => cmd !== "db_load" && cmd !== "recent_record");
  const recorded = bridge
    .commands()
    .filter(({ cmd }) => cmd === "recent_record")
    .map(({ args }) => args);
  return { bridge, sent, recorded, last: sent.at(-1), errors: bridge.logs().filter(([level]) => level === 5) };
}

describe("the recent links", () => {
  const given = "https://t.co/x";
  it.each([
    {
      name: "a rule's application",
      side: { route_decide: () => decision(url, "Firefox") },
      recorded: [{ url, given, target: "Firefox", via: "rule" }],
    },
    {
      name: "a rule's Copy link",
      side: { route_decide: () => decision(url, "Copy link") },
      recorded: [{ url, given, target: "Copy link", via: "rule" }],
    },
    {
      name: "the fallback application",
      side: storing({ fallbackApplication: "Chromium" }, { route_decide: () => decision(url, null) }),
      recorded: [{ url, given, target: "Chromium", via: "default" }],
    },
    {
      name: "nothing when the opener refused the link",
      side: storing(
        { fallbackApplication: "Chromium" },
        { route_decide: () => decision(url, null), shell_execute: () => ({ code: 1 }) },
      ),
      recorded: [],
    },
    {
      name: "nothing when the picker takes it (it lists the choice)",
      side: storing({ whenNoRuleMatches: "ask" }, { route_decide: () => decision(url, null) }),
      recorded: [],
    },
  ])("list the link a decision carried out: $name", async ({ side, recorded }) => {
    const routed = await route(side, [given]);
    expect(routed.recorded).toEqual(recorded);
  });
});

describe("a link no rule decides", () => {
  it.each([
    {
      name: "a rule's application wins over every preference, which is not even read",
      side: storing(
        { fallbackApplication: "Chromium", whenNoRuleMatches: "ask" },
        { route_decide: ({ url }) => decision(String(url), "Firefox") },
      ),
      last: open(["-a", "Firefox", url]),
      reads: false,
    },
    {
      name: "the chosen fallback application",
      side: storing({ fallbackApplication: "Chromium — Work" }, { handler_status: () => status(true, "Firefox") }),
      last: open(["-a", "Chromium — Work", url]),
      reads: true,
    },
    {
      name: "a chosen application no longer installed: still that one (the opener reports it)",
      side: storing({ fallbackApplication: "Netscape" }),
      last: open(["-a", "Netscape", url]),
      reads: true,
    },
    {
      name: "nothing chosen: the previous default handler",
      side: storing({}, { handler_status: () => status(true, "Firefox") }),
      last: open(["-a", "Firefox", url]),
      reads: true,
    },
    {
      name: "nothing chosen, the previous default gone: the opener's choice",
      side: storing({}, { handler_status: () => status(true, "Netscape") }),
      last: open([url]),
      reads: true,
    },
    {
      name: "nothing chosen, no previous default known: the opener's choice",
      side: storing({}, { handler_status: () => status(true, null) }),
      last: open([url]),
      reads: true,
    },
    {
      name: "a rule without application: as if none matched",
      side: storing({ fallbackApplication: "Chromium" }, { route_decide: ({ url }) => decision(String(url), "") }),
      last: open(["-a", "Chromium", url]),
      reads: true,
    },
    {
      name: "the engine failing: the fallback application",
      side: storing({ fallbackApplication: "Chromium" }, { route_decide: fail("no such table: rules") }),
      last: open(["-a", "Chromium", url]),
      reads: true,
    },
  ])("$name", async ({ side, last, reads }) => {
    const result = await route(side);
    expect(result.last).toEqual(last);
    expect(result.sent.some(({ cmd }) => cmd === "store_get")).toBe(reads);
    expect(result.sent.filter(({ cmd }) => cmd === "shell_execute")).toHaveLength(1);
  });

  it("opens, asks about and names the link as a browser reads it, not as it came", async () => {
    // The engine's answer carries the serialised link; its host is the one the rule was chosen for.
    const given = "https://news.EXAMPLE\t/to\nday";
    const read = (side: Side) => ({ ...side, route_decide: () => ({ ...decision(url, "Firefox"), given }) });
    expect((await route(read(storing({})), [given])).last).toEqual(open(["-a", "Firefox", url]));
    const asked = await route(
      storing({ whenNoRuleMatches: "ask" }, { route_decide: () => ({ ...decision(url, null), given }) }),
      [given],
    );
    // The picker shows the link as it came on hover.
    expect(asked.sent.filter(({ cmd }) => cmd === "handler_show_picker")).toEqual([
      { cmd: "handler_show_picker", args: { url, given } },
    ]);
  });

  it("logs the link as it came and the one opened, with each step and why one kept the link", async () => {
    const short = "https://bit.ly/abc";
    const wrapped = "https://www.google.com/url?q=https%3A%2F%2Fnews.example%2Ftoday";
    const steps = {
      ...decision(url, "Firefox"),
      given: short,
      expanded: [wrapped],
      unwrapped: [{ by: "Google", url }],
    };
    const { bridge } = await route({ route_decide: () => steps }, [short]);
    const infos = bridge.logs().map(([, message]) => message);
    expect(infos).toEqual(
      expect.arrayContaining([
        `${short} expanded (short link): ${wrapped}`,
        `${short} unwrapped by Google: ${url}`,
        `Routed ${short} as ${url}`,
        `${url},Firefox`,
      ]),
    );
    const kept = await route(
      {
        route_decide: () => ({
          ...decision(short, "Firefox"),
          given: short,
          expandStopped: "bit.ly did not answer within 3000 ms",
        }),
      },
      [short],
    );
    expect(kept.bridge.logs().map(([, message]) => message)).toContain(
      `${short} is kept, not expanded: bit.ly did not answer within 3000 ms`,
    );
    expect(kept.last).toEqual(open(["-a", "Firefox", short]));
  });

  it("asks through the picker with the link as it came, opening nothing", async () => {
    const { sent } = await route(storing({ whenNoRuleMatches: "ask", fallbackApplication: "Chromium" }));
    expect(sent.filter(({ cmd }) => cmd === "handler_show_picker" || cmd === "shell_execute")).toEqual([
      { cmd: "handler_show_picker", args: { url } },
    ]);
  });

  it("opens with the fallback application when the picker cannot be shown, and says why", async () => {
    const { last, errors } = await route(
      storing(
        { whenNoRuleMatches: "ask", fallbackApplication: "Chromium" },
        { handler_show_picker: fail("window not found") },
      ),
    );
    expect(last).toEqual(open(["-a", "Chromium", url]));
    expect(errors).toEqual([[5, "Error while showing the picker: window not found"]]);
  });

  it.each([
    { name: "settings.json cannot be read", side: { store_get: fail("The resource id 5 is invalid.") } },
    { name: "settings.json cannot be opened", side: { store_load: fail("permission denied") } },
  ] as { name: string; side: Side }[])("opens with the previous default when $name, and logs it", async ({ side }) => {
    const { last, errors } = await route({ ...side, handler_status: () => status(true, "Firefox") });
    expect(last).toEqual(open(["-a", "Firefox", url]));
    expect(errors[0]).toEqual([5, "Error while reading the preferences"]);
  });

  it.each([
    { name: "the status", side: { handler_status: fail("no GIO") } },
    { name: "the applications", side: { handler_apps: fail("no GIO") } },
    { name: "a status without names", side: { handler_status: () => ({ isDefault: true }) } },
  ] as { name: string; side: Side }[])(
    "leaves the choice to the opener when $name cannot be read, and logs it",
    async ({ side }) => {
      const { last, errors } = await route(storing({}, side));
      expect(last).toEqual(open([url]));
      expect(errors[0]).toEqual([5, "Error while looking up the previous default application"]);
    },
  );

  it("reads the preferences anew for every link, opening the file once", async () => {
    const stored: Args = {};
    let routed = 0;
    // The Settings window changes the choice between the two links.
    const { sent } = await route(
      storing(stored, {
        shell_execute: () => {
          if (++routed === 1) stored.fallbackApplication = "Chromium";
          return null;
        },
      }),
      [url, url],
    );
    expect(sent.filter(({ cmd }) => cmd === "shell_execute")).toEqual([open([url]), open(["-a", "Chromium", url])]);
    expect(sent.filter(({ cmd }) => cmd === "store_load")).toHaveLength(1);
  });
});

describe("a rule whose application is not installed", () => {
  const gone = "Work Browser";
  const rule = {
    route_decide: ({ url }: Args) => decision(String(url), gone),
    handler_installed: ({ names }: Args) => (names as string[]).map((name) => name !== gone),
  };
  const notified = (instead: string) => ({
    cmd: "handler_notify",
    args: { summary: `${gone} is not installed`, body: `${url}\n${instead}` },
  });

  it.each([
    {
      name: "the chosen fallback application",
      stored: { fallbackApplication: "Chromium" },
      status: status(true, "Firefox"),
      opened: open(["-a", "Chromium", url]),
      instead: "Opened in Chromium instead.",
    },
    {
      name: "nothing chosen: the previous default handler",
      stored: {},
      status: status(true, "Firefox"),
      opened: open(["-a", "Firefox", url]),
      instead: "Opened in Firefox instead.",
    },
    {
      name: "nothing chosen, no previous default: the opener's choice",
      stored: {},
      status: status(true, null),
      opened: open([url]),
      instead: "Opened in the default application for such links instead.",
    },
  ])("opens with $name and says so once", async ({ stored, status: answer, opened, instead }) => {
    const { sent } = await route(storing(stored, { ...rule, handler_status: () => answer }));
    expect(sent.filter(({ cmd }) => cmd === "shell_execute" || cmd === "handler_notify")).toEqual([
      opened,
      notified(instead),
    ]);
  });

  it('asks through the picker under "Ask me" and says so', async () => {
    const { sent } = await route(storing({ whenNoRuleMatches: "ask", fallbackApplication: "Chromium" }, rule));
    expect(sent.filter(({ cmd }) => ["handler_show_picker", "shell_execute", "handler_notify"].includes(cmd))).toEqual([
      { cmd: "handler_show_picker", args: { url } },
      notified("Choose where to open it."),
    ]);
  });

  it("an installed one opens without a word", async () => {
    const { sent } = await route(storing({ fallbackApplication: "Chromium" }, { route_decide: rule.route_decide }));
    expect(sent.filter(({ cmd }) => cmd === "shell_execute" || cmd === "handler_notify")).toEqual([
      open(["-a", gone, url]),
    ]);
  });

  it("when the lookup fails, the rule's application is tried (the opener reports a failure) and the error logged", async () => {
    const { last, errors } = await route(
      storing(
        { fallbackApplication: "Chromium" },
        { route_decide: rule.route_decide, handler_installed: fail("no GIO") },
      ),
    );
    expect(last).toEqual(open(["-a", gone, url]));
    expect(errors).toEqual([[5, `Error while looking up the application ${gone}: no GIO`]]);
  });

  it("a notification that cannot be sent loses nothing: the link is open, the error logged", async () => {
    const { sent, errors } = await route(
      storing({ fallbackApplication: "Chromium" }, { ...rule, handler_notify: fail("no server") }),
    );
    expect(sent.filter(({ cmd }) => cmd === "shell_execute")).toEqual([open(["-a", "Chromium", url])]);
    expect(errors).toEqual([[5, `Error while telling that ${gone} is not installed: no server`]]);
  });
});

describe('a rule whose target is "Copy link"', () => {
  const copying = { route_decide: ({ url }: Args) => decision(String(url), "Copy link") };
  const routed = ["handler_copy_link", "handler_installed", "handler_show_picker", "shell_execute", "handler_notify"];

  it("copies the link, as the browser reads it, and opens nothing", async () => {
    const given = "HTTPS://News.Example/today";
    // The engine answers with the link as the browser reads it.
    const bridge = fakeBridge(nativeSide({ route_decide: () => decision(url, "Copy link") }));
    vi.resetModules();
    const { routeLink } = await import("./route");
    expect(await routeLink(given)).toEqual({ kind: "copied" });
    await settle();
    expect(bridge.commands().filter(({ cmd }) => routed.includes(cmd))).toEqual([
      { cmd: "handler_copy_link", args: { url } },
    ]);
  });

  it.each([
    {
      name: "the fallback application",
      stored: { fallbackApplication: "Chromium" },
      then: [open(["-a", "Chromium", url])],
      instead: "Opened in Chromium instead.",
    },
    {
      name: 'the picker under "Ask me"',
      stored: { whenNoRuleMatches: "ask", fallbackApplication: "Chromium" },
      then: [{ cmd: "handler_show_picker", args: { url } }],
      instead: "Choose where to open it.",
    },
  ])(
    "a clipboard that cannot be taken loses nothing: the link goes to $name, and a note says why",
    async ({ stored, then, instead }) => {
      const { sent, errors } = await route(
        storing(stored, { ...copying, handler_copy_link: fail("there is no display") }),
      );
      expect(sent.filter(({ cmd }) => routed.includes(cmd))).toEqual([
        { cmd: "handler_copy_link", args: { url } },
        ...then,
        {
          cmd: "handler_notify",
          args: { summary: "Could not copy the link: there is no display", body: `${url}\n${instead}` },
        },
      ]);
      expect(errors).toEqual([[5, `Error while copying ${url}: there is no display`]]);
    },
  );
});

describe('a rule whose target is "The application for this link"', () => {
  const meeting = "https://example.zoom.us/j/123?pwd=x";
  const own = "zoommtg://zoom.us/join?confno=123&pwd=x";
  const rule = { route_decide: ({ url }: Args) => decision(String(url), "The application for this link") };
  const routed = ["handler_app_link", "handler_installed", "handler_show_picker", "shell_execute", "handler_notify"];

  it.each([
    {
      name: "opens the application's own form with the scheme's handler",
      answer: () => ({ url: own, application: "Zoom", by: "Zoom meeting" }),
      then: [open([own])],
      outcome: { kind: "opened", application: "Zoom" },
    },
    {
      name: "without a handler, sends the link where no rule decides, with no note",
      answer: () => ({ why: "no application handles zoommtg: links" }),
      then: [open(["-a", "Chromium", meeting])],
      outcome: { kind: "opened", application: "Chromium" },
    },
    {
      name: "when the native side cannot answer, does the same",
      answer: fail("no GIO"),
      then: [open(["-a", "Chromium", meeting])],
      outcome: { kind: "opened", application: "Chromium" },
    },
  ])("$name", async ({ answer, then, outcome }) => {
    const bridge = fakeBridge(
      nativeSide(storing({ fallbackApplication: "Chromium" }, { ...rule, handler_app_link: answer })),
    );
    vi.resetModules();
    const { routeLink } = await import("./route");
    expect(await routeLink(meeting)).toEqual(outcome);
    await settle();
    expect(bridge.commands().filter(({ cmd }) => routed.includes(cmd))).toEqual([
      { cmd: "handler_app_link", args: { url: meeting } },
      ...then,
    ]);
    expect(bridge.logs().filter(([level]) => level === 5)).toEqual([]);
  });

  it("an application's form that does not open sends the link where no rule decides", async () => {
    const bridge = fakeBridge(
      nativeSide(
        storing(
          { fallbackApplication: "Chromium" },
          {
            ...rule,
            handler_app_link: () => ({ url: own, application: "Zoom", by: "Zoom meeting" }),
            shell_execute: ({ args }) => ({ code: (args as string[])[0] === own ? 1 : 0, stdout: "", stderr: "" }),
          },
        ),
      ),
    );
    vi.resetModules();
    const { routeLink } = await import("./route");
    expect(await routeLink(meeting)).toEqual({ kind: "opened", application: "Chromium" });
    await settle();
    expect(bridge.commands().filter(({ cmd }) => cmd === "shell_execute")).toEqual([
      open([own]),
      open(["-a", "Chromium", meeting]),
    ]);
  });
});

describe("a link that says where it came from", () => {
  const origin = (modifiers: string[], known = true) => ({
    desktopId: "xterm.desktop",
    name: "XTerm",
    appId: "xterm",
    how: "the drag source",
    certainty: "likely",
    modifiers,
    modifiersKnown: known,
    said: "from XTerm (the drag source)",
  });
  async function routeFrom(side: Side, from: unknown) {
    const bridge = fakeBridge(nativeSide(side));
    vi.resetModules();
    const { routeLink } = await import("./route");
    await routeLink(url, from as never);
    await settle();
    return bridge.commands().filter(({ cmd }) => cmd === "handler_show_picker" || cmd === "shell_execute");
  }
  const rule = { route_decide: ({ url }: Args) => decision(String(url), "Firefox") };

  it.each([
    {
      name: "Shift held: the picker asks, naming the source, whatever the rule says",
      stored: {},
      held: ["Shift"],
      known: true,
      asks: true,
    },
    {
      name: "Shift held with the preference off: the rule decides",
      stored: { holdShiftToChoose: false },
      held: ["Shift"],
      known: true,
      asks: false,
    },
    { name: "other keys held: the rule decides", stored: {}, held: ["Ctrl"], known: true, asks: false },
    { name: "keys not known: the rule decides", stored: {}, held: ["Shift"], known: false, asks: false },
  ])("$name", async ({ stored, held, known, asks }) => {
    const sent = await routeFrom(storing(stored, rule), origin(held, known));
    expect(sent).toEqual(
      asks ? [{ cmd: "handler_show_picker", args: { url, from: "XTerm" } }] : [open(["-a", "Firefox", url])],
    );
  });

  it("an Ask-me link names its source in the picker", async () => {
    const sent = await routeFrom(storing({ whenNoRuleMatches: "ask" }), origin([]));
    expect(sent).toEqual([{ cmd: "handler_show_picker", args: { url, from: "XTerm" } }]);
  });
});

import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { UserEvent } from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { Decision, RuleMatch } from "@/features/rules/rules";
import { deferred } from "@/test/channelBridge";
import { settle } from "@/test/fixtures";
import type { fakeBridge } from "@/test/fakeBridge";
import { status } from "@/test/desktop";
import { addRules, noMatch, rulesDatabase, settingsSide, statements } from "@/test/rulesTable";
import { row } from "@/test/fixtures";
import { renderSettingsPage } from "@/test/settingsPage";
import { PAGE_SIZE } from "./rulePages";

type Bridge = ReturnType<typeof fakeBridge>;

const db = "sqlite:lark-gate.db";
const select = (query: string, values: unknown[]) => ({ cmd: "db_select", args: { db, query, values } });
// A reload: the count, then the first page, which is all a short list shows.
const reloaded = [select(statements.selectSummary, [""]), select(statements.selectPage, ["", PAGE_SIZE, 0])];
const execute = (query: string, values: unknown[]) => ({ cmd: "db_execute", args: { db, query, values } });

const work = () => row(1, "Work", ["github.com"], "Firefox");
const news = () => row(2, "News", ["bbc.co.uk"], "Safari");
const mail = () => row(3, "Mail", ["mail.example", "post.example"], "Firefox", { active: 0 });

async function rulesTab(answer = settingsSide([work(), news(), mail()])) {
  const page = await renderSettingsPage(answer);
  await page.user.click(screen.getByRole("tab", { name: "Rules" }));
  const sent = page.bridge.commands().length;
  return { ...page, since: () => page.bridge.commands().slice(sent) };
}

const count = () => document.querySelector("[data-slot=rules-count]");
const rowOf = (name: string) => screen.getByRole("row", { name: new RegExp(`^${name}`) });
const control = (rule: string, name: string, role = "button") => within(rowOf(rule)).getByRole(role, { name });
const names = () =>
  screen
    .getAllByRole("row")
    .slice(1)
    .filter((r) => r.hasAttribute("data-rule-id"))
    .map((r) => within(r).getAllByRole("cell")[1].textContent);

describe("switching a rule on and off", () => {
  it.each([
    { rule: "Work", from: true, sent: [0, 1] },
    { rule: "Mail", from: false, sent: [1, 3] },
  ])("flips $rule and stores it, then reloads", async ({ rule, from, sent }) => {
    const { user, since } = await rulesTab();
    const toggle = control(rule, "Active", "switch");
    expect(toggle).toHaveAttribute("aria-checked", String(from));
    expect(rowOf(rule)).toHaveAttribute("data-active", String(from));

    await user.click(toggle);
    await act(settle);

    expect(since()).toEqual([execute(statements.setActive, sent), ...reloaded]);
    expect(control(rule, "Active", "switch")).toHaveAttribute("aria-checked", String(!from));
    expect(rowOf(rule)).toHaveAttribute("data-active", String(!from));
  });

  it("shows the stored state again when the change cannot be stored", async () => {
    const side = settingsSide([work()]);
    const { user } = await rulesTab((cmd, args) => {
      if (cmd === "db_execute") throw "database is locked";
      return side(cmd, args);
    });
    await user.click(control("Work", "Active", "switch"));
    await act(settle);
    expect(control("Work", "Active", "switch")).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("alert")).toHaveTextContent("Could not turn the rule “Work” off: database is locked");
  });
});

describe("editing a rule", () => {
  const dialog = () => within(screen.getByRole("dialog"));

  it("opens the dialog with the rule's values and saves the changes through an update", async () => {
    const { user, since } = await rulesTab();
    await user.click(control("Mail", "Edit"));

    expect(dialog().getByRole("heading", { name: "Edit Rule" })).toBeInTheDocument();
    expect(dialog().getByLabelText("Name")).toHaveValue("Mail");
    expect(dialog().getByLabelText("Name")).toHaveFocus();
    expect(dialog().getByRole("combobox", { name: "Application" })).toHaveTextContent("Firefox");
    expect(
      dialog()
        .getAllByRole("listitem")
        .map((li) => li.firstChild?.firstChild?.textContent),
    ).toEqual(["domain: mail.example", "domain: post.example"]);

    await user.clear(dialog().getByLabelText("Name"));
    await user.type(dialog().getByLabelText("Name"), "Letters");
    await user.click(dialog().getAllByRole("button", { name: "Remove" })[0]);
    await user.type(dialog().getByPlaceholderText("Enter value"), "inbox.example");
    await user.click(dialog().getByRole("button", { name: "Add" }));
    await act(settle);
    await user.click(dialog().getByRole("button", { name: "Save" }));
    await act(settle);

    expect(since().filter(({ cmd }) => cmd !== "route_check_matcher")).toEqual([
      execute(statements.update, [
        "Letters",
        "link",
        '[{"type":"domain","value":"post.example"},{"type":"domain","value":"inbox.example"}]',
        "Firefox",
        null,
        "any",
        3,
      ]),
      ...reloaded,
    ]);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(names()).toEqual(["Work", "News", "Letters"]);
    expect(within(rowOf("Letters")).getByText("domain = inbox.example")).toBeInTheDocument();
  });

  it("stays open with the reason when the change cannot be stored, the row as stored", async () => {
    const side = settingsSide([work(), news(), mail()]);
    const { user } = await rulesTab((cmd, args) => {
      if (args.query === statements.update)
        throw "error returned from database: (code: 8) attempt to write a readonly database";
      return side(cmd, args);
    });
    await user.click(control("Mail", "Edit"));
    await user.clear(dialog().getByLabelText("Name"));
    await user.type(dialog().getByLabelText("Name"), "Letters");
    await user.click(dialog().getByRole("button", { name: "Save" }));
    await act(settle);

    expect(dialog().getByRole("alert")).toHaveTextContent(
      "Could not save the rule: error returned from database: (code: 8) attempt to write a readonly database",
    );
    expect(dialog().getByLabelText("Name")).toHaveValue("Letters");
    await user.keyboard("{Escape}");
    expect(names()).toEqual(["Work", "News", "Mail"]);
  });

  it("forgets unsaved changes when closed, and leaves the Add dialog as it was", async () => {
    const { user, since } = await rulesTab();
    await user.click(screen.getByRole("button", { name: "Add Rule" }));
    await user.type(dialog().getByLabelText("Name"), "Draft");
    await user.keyboard("{Escape}");

    await user.click(control("Work", "Edit"));
    await user.clear(dialog().getByLabelText("Name"));
    await user.type(dialog().getByLabelText("Name"), "Changed");
    await user.click(dialog().getByRole("button", { name: "Close" }));
    await act(settle);
    expect(control("Work", "Edit")).toHaveFocus();

    await user.click(control("Work", "Edit"));
    expect(dialog().getByLabelText("Name")).toHaveValue("Work");
    await user.keyboard("{Escape}");
    await user.click(screen.getByRole("button", { name: "Add Rule" }));
    expect(dialog().getByRole("heading", { name: "Add New Rule" })).toBeInTheDocument();
    expect(dialog().getByLabelText("Name")).toHaveValue("Draft");
    expect(since()).toEqual([]);
  });

  it("keeps an application this machine lacks", async () => {
    const { user, since } = await rulesTab(settingsSide([row(1, "Old", ["old.example"], "Netscape")]));
    await user.click(control("Old", "Edit"));
    expect(dialog().getByRole("combobox", { name: "Application" })).toHaveTextContent("Netscape");
    await user.click(dialog().getByRole("button", { name: "Save" }));
    await act(settle);
    expect(since()[0]).toEqual(
      execute(statements.update, [
        "Old",
        "link",
        '[{"type":"domain","value":"old.example"}]',
        "Netscape",
        null,
        "any",
        1,
      ]),
    );
  });

  // Rows another client wrote can hold what this page would never store.
  it.each([
    {
      name: "a kind the engine does not know",
      matchers: '[{"type":"path","value":"/x"}]',
      message: "Unknown matcher kind",
    },
    { name: "an empty value", matchers: '[{"type":"domain","value":""}]', message: "Value is required" },
  ])("does not save a stored matcher with $name", async ({ matchers, message }) => {
    const { user, since } = await rulesTab(settingsSide([row(1, "Odd", [], "Safari", { matchers })]));
    await user.click(control("Odd", "Edit"));
    await user.click(dialog().getByRole("button", { name: "Save" }));
    await act(settle);
    expect(dialog().getByRole("listitem")).toHaveTextContent(message);
    expect(since()).toEqual([]);
  });
});

describe("rules whose application is not installed", () => {
  const rules = () => [
    work(),
    row(2, "Old", ["old.example"], "Netscape"),
    row(3, "Bare", ["bare.example"], ""),
    row(4, "Clip", ["clip.example"], "Copy link"),
  ];

  it("are marked, and only they: Lark Gate's own targets are always there", async () => {
    await rulesTab(settingsSide(rules()));
    expect(within(rowOf("Old")).getByTestId("not-installed")).toHaveTextContent("Not installed");
    expect(within(rowOf("Work")).queryByTestId("not-installed")).toBeNull();
    expect(within(rowOf("Bare")).queryByTestId("not-installed")).toBeNull();
    expect(within(rowOf("Clip")).queryByTestId("not-installed")).toBeNull();
  });

  it("are not marked while the installed applications are unknown", async () => {
    const page = await renderSettingsPage(settingsSide(rules()), []);
    await page.user.click(screen.getByRole("tab", { name: "Rules" }));
    expect(screen.queryAllByTestId("not-installed")).toEqual([]);
  });
});

describe("deleting a rule", () => {
  const notice = () => document.querySelector<HTMLElement>("[data-slot=undo-notice]");

  it("removes the row at once and puts it back, same id and place, on Undo", async () => {
    const stored = { ...news(), position: 5, created_at: "2023-02-03 04:05:06", updated_at: "2024-03-04 05:06:07" };
    const { user, since } = await rulesTab(settingsSide([work(), stored, { ...mail(), position: 9 }]));
    await user.click(control("News", "Delete"));
    expect(names()).toEqual(["Work", "Mail"]);
    await act(settle);
    expect(notice()).toHaveTextContent("Rule deleted");

    await user.click(within(notice()!).getByRole("button", { name: "Undo" }));
    await act(settle);

    expect(since()).toEqual([
      execute(statements.remove, [2]),
      ...reloaded,
      execute(statements.restore, [
        2,
        "News",
        "link",
        '[{"type":"domain","value":"bbc.co.uk"}]',
        "Safari",
        "2023-02-03 04:05:06",
        "2024-03-04 05:06:07",
        1,
        5,
        null,
        "any",
      ]),
      ...reloaded,
    ]);
    expect(names()).toEqual(["Work", "News", "Mail"]);
    expect(notice()).not.toBeInTheDocument();
  });

  it("restores only once the delete has gone through", async () => {
    const removed = deferred();
    const side = settingsSide([work(), news()]);
    const { user, since } = await rulesTab((cmd, args) =>
      args.query === statements.remove ? removed.promise.then(() => side(cmd, args)) : side(cmd, args),
    );
    await user.click(control("Work", "Delete"));
    await user.click(screen.getByRole("button", { name: "Undo" }));
    await act(settle);
    expect(since().map(({ args }) => args.query)).toEqual([statements.remove]);

    await act(async () => removed.resolve(undefined));
    await act(settle);
    expect(since().map(({ args }) => args.query)).toEqual([
      statements.remove,
      statements.selectSummary,
      statements.selectPage,
      statements.restore,
      statements.selectSummary,
      statements.selectPage,
    ]);
    expect(names()).toEqual(["Work", "News"]);
  });

  it("offers Undo for about six seconds", async () => {
    await rulesTab();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      fireEvent.click(control("Work", "Delete"));
      await act(() => vi.advanceTimersByTimeAsync(5900));
      expect(notice()).toHaveTextContent("Rule deleted");
      await act(() => vi.advanceTimersByTimeAsync(200));
      expect(notice()).not.toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("reordering", () => {
  // jsdom lays nothing out; the keyboard moves rows by where they are, so give each row a place.
  function layOut() {
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const tr = this.closest("tr[data-rule-id]");
      const index = tr ? Array.from(tr.parentElement!.children).indexOf(tr) : 0;
      return DOMRect.fromRect({ x: 0, y: index * 40, width: 600, height: 40 });
    });
  }

  async function move(user: UserEvent, rule: string, keys: string) {
    control(rule, "Reorder").focus();
    for (const key of keys.split(" ")) {
      await user.keyboard(key === "Space" ? " " : `{${key}}`);
      await act(settle);
    }
  }

  it.each([
    { name: "down two places", rule: "Work", keys: "Space ArrowDown ArrowDown Space", moved: [1, 3], order: [2, 3, 1] },
    { name: "up one place", rule: "Mail", keys: "Space ArrowUp Space", moved: [3, 2], order: [1, 3, 2] },
  ])("moves a rule $name by keyboard and stores the move", async ({ rule, keys, moved, order }) => {
    layOut();
    const { user, since } = await rulesTab();
    await move(user, rule, keys);
    expect(since()).toEqual([execute(statements.numberAll, []), execute(statements.move, moved), ...reloaded]);
    const byId: Record<number, string> = { 1: "Work", 2: "News", 3: "Mail" };
    expect(names()).toEqual(order.map((id) => byId[id]));
  });

  it.each([
    { name: "Escape", keys: "Space ArrowDown Escape" },
    { name: "a drop where it started", keys: "Space ArrowDown ArrowUp Space" },
  ])("stores nothing after $name", async ({ keys }) => {
    layOut();
    const { user, since } = await rulesTab();
    await move(user, "Work", keys);
    expect(since()).toEqual([]);
    expect(names()).toEqual(["Work", "News", "Mail"]);
  });

  it("shows the stored order again when the new one cannot be stored", async () => {
    layOut();
    const side = settingsSide([work(), news(), mail()]);
    const { user } = await rulesTab((cmd, args) => {
      if (args.query === statements.move) throw "database is locked";
      return side(cmd, args);
    });
    await move(user, "Work", "Space ArrowDown Space");
    expect(names()).toEqual(["Work", "News", "Mail"]);
    expect(document.querySelector("[data-slot=rules-message]")).toHaveTextContent(
      "Could not move the rule: database is locked",
    );
  });

  it("cannot start while a filter hides rules", async () => {
    layOut();
    const { user, since } = await rulesTab();
    await user.type(screen.getByRole("searchbox", { name: "Filter rules" }), "firefox");
    expect(control("Work", "Reorder")).toBeDisabled();
    await waitFor(() => expect(names()).toEqual(["Work", "Mail"]));
    expect(control("Mail", "Reorder")).toBeDisabled();
    await move(user, "Work", "Space ArrowDown Space");
    expect(since().filter(({ cmd }) => cmd === "db_execute")).toEqual([]);
  });
});

describe("filtering", () => {
  it.each([
    { by: "name, in any case", text: "NEWS", shown: ["News"] },
    { by: "application", text: "firefox", shown: ["Work", "Mail"] },
    { by: "any matcher's value", text: "post.ex", shown: ["Mail"] },
    { by: "blanks around the text", text: "  work ", shown: ["Work"] },
  ])("keeps the rules matching by $by, and counts them", async ({ text, shown }) => {
    const { user } = await rulesTab();
    expect(count()).toHaveTextContent("3 rules");
    await user.type(screen.getByRole("searchbox", { name: "Filter rules" }), text);
    await waitFor(() => expect(names()).toEqual(shown));
    expect(count()).toHaveTextContent(`${shown.length} of 3 rules`);
  });

  it("says so when nothing matches, and shows every rule once cleared", async () => {
    const { user } = await rulesTab();
    const filter = screen.getByPlaceholderText("Filter rules");
    await user.type(filter, "opera");
    await waitFor(() => expect(screen.getByText("No rules match the filter")).toBeInTheDocument());
    expect(screen.queryByRole("table")).not.toBeInTheDocument();
    await user.clear(filter);
    await waitFor(() => expect(names()).toEqual(["Work", "News", "Mail"]));
    expect(count()).toHaveTextContent("3 rules");
  });
});

describe("testing a link", () => {
  const winnerMatch = (rule: { id: number; name: string; application: string }, reason: string): RuleMatch => ({
    ...rule,
    position: rule.id,
    matcher: { type: "domain", value: "github.com" },
    reason,
  });
  const byWork = winnerMatch(work(), "www.github.com ends with github.com");
  const byCode = winnerMatch(row(4, "Code", ["github.com"], "Safari"), "www.github.com ends with github.com");
  const github: Decision = {
    url: "https://www.github.com/lark",
    host: "www.github.com",
    application: "Firefox",
    rule: byWork,
    reason: byWork.reason,
    matches: [byWork, byCode],
  };

  const field = () => screen.getByLabelText("Test a link");
  const result = () => document.querySelector("[data-slot=rule-tester-result]")!;
  const decisions = (bridge: Bridge) => bridge.commands().filter(({ cmd }) => cmd === "route_decide");
  const winners = () =>
    Array.from(document.querySelectorAll("tr[data-winner=true]"), (tr) => tr.getAttribute("data-rule-id"));

  const engine = (answers: Record<string, Decision | string>) =>
    settingsSide([work(), news(), mail(), row(4, "Code", ["github.com"], "Safari")], {
      route_decide: ({ url }) => {
        const answer = answers[String(url)] ?? noMatch(String(url));
        if (typeof answer === "string") throw answer;
        return answer;
      },
    });

  it("shows what would open the link, the winner and the other matches, asking once, opening nothing", async () => {
    const { bridge, user } = await rulesTab(engine({ [github.url]: github }));
    expect(result()).toHaveAttribute("aria-live", "polite");
    await user.type(field(), github.url);
    await waitFor(() => expect(result()).toHaveTextContent("Opens in Firefox"));

    expect(result()).toHaveTextContent("Rule Work: www.github.com ends with github.com");
    expect(
      within(result() as HTMLElement)
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["Code: www.github.com ends with github.com"]);
    expect(winners()).toEqual(["1"]);
    expect(decisions(bridge).map(({ args }) => args)).toEqual([{ url: github.url, all: true }]);
    expect(bridge.commands().filter(({ cmd }) => cmd === "shell_execute")).toEqual([]);
    expect(bridge.logs()).toEqual([]);
  });

  // What settings.json holds and what the desktop has; the tester names where the link goes.
  it.each<{
    name: string;
    stored: Record<string, unknown>;
    previous?: string | null;
    handlers?: unknown[];
    opens: string;
    why: string;
  }>([
    {
      name: "the application chosen under Otherwise open with",
      stored: { fallbackApplication: "Chromium" },
      opens: "Opens in Chromium",
      why: "No rule matches, so it opens with “Otherwise open with”.",
    },
    {
      name: "the default before Lark Gate when none is chosen",
      stored: {},
      opens: "Opens in Firefox",
      why: "No rule matches, so it opens with “Otherwise open with”.",
    },
    {
      name: "the first application for web links when no default was known",
      stored: {},
      previous: null,
      handlers: [
        { id: "chromium.desktop", name: "Chromium", icon: null },
        { id: "firefox.desktop", name: "Firefox", icon: null },
      ],
      opens: "Opens in Chromium",
      why: "No rule matches, so it opens with “Otherwise open with”.",
    },
    {
      name: "the picker under Ask me, whatever is chosen",
      stored: { whenNoRuleMatches: "ask", fallbackApplication: "Chromium" },
      opens: "Lark Gate asks which application to open it in",
      why: "No rule matches, and “When no rule matches” is set to “Ask me”.",
    },
    {
      name: "that nothing can open it when no application is known",
      stored: {},
      previous: null,
      handlers: [],
      opens: "No application found to open it",
      why: "No rule matches, and “Otherwise open with” has no application.",
    },
  ])("names $name when no rule matches", async ({ stored, previous = "Firefox", handlers, opens, why }) => {
    const side = engine({});
    const { user } = await rulesTab((cmd, args) => {
      if (cmd === "store_get") return String(args.key) in stored ? [stored[String(args.key)], true] : [null, false];
      if (cmd === "handler_status") return status(false, previous);
      if (cmd === "handler_apps" && handlers) return handlers;
      return side(cmd, args);
    });
    await user.type(field(), "https://example.org/");
    await waitFor(() => expect(document.querySelector("[data-slot=rule-tester-opens]")).toHaveTextContent(opens));
    expect(document.querySelector("[data-slot=rule-tester-winner]")).toHaveTextContent(why);
    expect(result()).not.toHaveTextContent(/default handler|fallback application/);
    expect(winners()).toEqual([]);
  });

  it("shows each wrapper taken off the link, or why it was kept as given", async () => {
    const wrapped = "https://slack-redir.net/link?url=https%3A%2F%2Fwww.github.com%2Flark";
    const kept = "https://www.google.com/url?q=javascript%3Aalert(1)";
    const { user } = await rulesTab(
      engine({
        [wrapped]: { ...github, given: wrapped, unwrapped: [{ by: "Slack", url: github.url }], unwrapStopped: null },
        [kept]: {
          ...noMatch(kept),
          unwrapped: [],
          unwrapStopped: "the Google link has a target “javascript:alert(1)” that is not an http or https link",
        },
      }),
    );
    await user.type(field(), wrapped);
    await waitFor(() => expect(result()).toHaveTextContent("Opens in Firefox"));
    const steps = () =>
      Array.from(document.querySelectorAll("[data-slot=rule-tester-unwrapped]"), (p) => p.textContent);
    expect(steps()).toEqual([`Unwrapped (by Slack): ${github.url}`]);

    await user.clear(field());
    await user.type(field(), kept);
    await waitFor(() =>
      expect(steps()).toEqual([
        "Not unwrapped: the Google link has a target “javascript:alert(1)” that is not an http or https link; it opens as given",
      ]),
    );
  });

  it("shows the parameters cleaned and each rewrite, or why the rewrites were given up", async () => {
    const tracked = "https://twitter.com/lark?utm_source=mail&fbclid=1";
    const broken = "https://example.org/a";
    const { user } = await rulesTab(
      engine({
        [tracked]: {
          ...github,
          given: tracked,
          cleaned: { removed: ["utm_source", "fbclid"], url: "https://twitter.com/lark" },
          rewritten: [{ by: "xcancel", url: github.url }],
          rewriteStopped: null,
        },
        [broken]: {
          ...noMatch(broken),
          cleaned: null,
          rewritten: [],
          rewriteStopped: "the rewrite “scheme” gives “example.org/a”, which is not a link",
        },
      }),
    );
    const lines = (slot: string) => Array.from(document.querySelectorAll(`[data-slot=${slot}]`), (p) => p.textContent);
    await user.click(field());
    await user.paste(tracked);
    await waitFor(() => expect(result()).toHaveTextContent("Opens in Firefox"));
    expect(lines("rule-tester-cleaned")).toEqual(["Cleaned (removed utm_source, fbclid): https://twitter.com/lark"]);
    expect(lines("rule-tester-rewritten")).toEqual([`Rewritten (by xcancel): ${github.url}`]);
    expect(lines("rule-tester-final")).toEqual([`Opens the link: ${github.url}`]);

    await user.clear(field());
    await user.paste(broken);
    await waitFor(() =>
      expect(lines("rule-tester-rewritten")).toEqual([
        "Not rewritten: the rewrite “scheme” gives “example.org/a”, which is not a link; it goes on as it was",
      ]),
    );
    expect(lines("rule-tester-cleaned")).toEqual([]);
  });

  it("shows where a short link led and the link that opens, or why the short link was kept", async () => {
    const short = "https://bit.ly/lark";
    const slow = "https://t.co/slow";
    const { user } = await rulesTab(
      engine({
        [short]: { ...github, given: short, expanded: [github.url], expandStopped: null },
        [slow]: { ...noMatch(slow), expanded: [], expandStopped: "t.co did not answer within 3000 ms" },
      }),
    );
    const lines = (slot: string) => Array.from(document.querySelectorAll(`[data-slot=${slot}]`), (p) => p.textContent);
    // Pasted, as such links usually arrive.
    await user.click(field());
    await user.paste(short);
    await waitFor(() => expect(result()).toHaveTextContent("Opens in Firefox"));
    expect(lines("rule-tester-expanded")).toEqual([`Expanded (short link): ${github.url}`]);
    expect(lines("rule-tester-final")).toEqual([`Opens the link: ${github.url}`]);

    await user.clear(field());
    await user.paste(slow);
    await waitFor(() =>
      expect(lines("rule-tester-expanded")).toEqual([
        "Not expanded: t.co did not answer within 3000 ms; the short link is kept",
      ]),
    );
    expect(lines("rule-tester-final")).toEqual([]);
  });

  it("shows the engine's refusal quietly, and nothing once the field is empty", async () => {
    const { user } = await rulesTab(engine({ foo: "not an absolute URL: foo", [github.url]: github }));
    await user.type(field(), github.url);
    await waitFor(() => expect(winners()).toEqual(["1"]));
    await user.clear(field());
    await user.type(field(), "foo");
    await waitFor(() => expect(result()).toHaveTextContent("not an absolute URL: foo"));
    expect(winners()).toEqual([]);

    await user.clear(field());
    await waitFor(() => expect(result()).toBeEmptyDOMElement());
  });

  it("ignores an answer that arrives after a newer one", async () => {
    const late = deferred<Decision>();
    const side = engine({ [github.url]: github });
    let asked = 0;
    const { user } = await rulesTab((cmd, args) =>
      cmd === "route_decide" && ++asked === 1 ? late.promise : side(cmd, args),
    );
    await user.type(field(), "https://www.github.co");
    await waitFor(() => expect(asked).toBe(1));
    await user.type(field(), "m/lark");
    await waitFor(() => expect(result()).toHaveTextContent("Opens in Firefox"));

    await act(async () => late.resolve(noMatch("https://www.github.co")));
    await act(settle);
    expect(result()).toHaveTextContent("Opens in Firefox");
    expect(winners()).toEqual(["1"]);
  });

  it("asks again when the rules change", async () => {
    let workActive = true;
    const side = engine({});
    const { bridge, user } = await rulesTab((cmd, args) => {
      if (cmd === "route_decide")
        return workActive ? github : { ...github, application: "Safari", rule: byCode, matches: [byCode] };
      if (args.query === statements.setActive) workActive = false;
      return side(cmd, args);
    });
    await user.type(field(), github.url);
    await waitFor(() => expect(winners()).toEqual(["1"]));
    await user.click(control("Work", "Active", "switch"));
    await waitFor(() => expect(result()).toHaveTextContent("Opens in Safari"));
    expect(winners()).toEqual(["4"]);
    expect(decisions(bridge).length).toBeGreaterThan(1);
  });
});

describe("a long list", () => {
  const big = (rules = 10_000) => {
    const table = rulesDatabase();
    addRules(table, rules);
    return table;
  };
  const drawn = () => document.querySelectorAll("tbody tr[data-rule-id]");
  const pagesRead = (since: () => { cmd: string; args: Record<string, unknown> }[]) =>
    since()
      .filter(({ args }) => args.query === statements.selectPage)
      .map(({ args }) => args.values);

  it("reads and draws only the rows near the window, and the end once scrolled there", async () => {
    // As a browser lays it out: each row 49 px high, the table moving up as the page scrolls.
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(() =>
      DOMRect.fromRect({ x: 0, y: -window.scrollY, width: 600, height: 49 }),
    );
    const { since, bridge } = await rulesTab(settingsSide(big()));
    expect(count()).toHaveTextContent("10000 rules");
    expect(names().slice(0, 3)).toEqual(["rule 1", "rule 2", "rule 3"]);
    expect(drawn().length).toBeGreaterThan(5);
    expect(drawn().length).toBeLessThan(60);
    const opened = bridge.commands().filter(({ args }) => args.query === statements.selectPage);
    expect(opened.map(({ args }) => args.values)).toEqual([["", PAGE_SIZE, 0]]);

    act(() => window.scrollTo(0, 10_000 * 49));
    await waitFor(() => expect(names().at(-1)).toBe("rule 10000"));
    expect(screen.queryByText("rule 1")).not.toBeInTheDocument();
    expect(drawn().length).toBeLessThan(60);
    // One page for the end; none of the 9 800 rows between is read.
    expect(pagesRead(since)).toEqual([["", PAGE_SIZE, 9_900]]);
  });

  it("filters in SQL with the typed wildcards taken literally", async () => {
    const table = big();
    table.run(
      "INSERT INTO rules (name, type, matchers, application, position) VALUES ('50% off', 'link', '[]', 'App', 0)",
    );
    const { user, since } = await rulesTab(settingsSide(table));
    await user.type(screen.getByRole("searchbox", { name: "Filter rules" }), "50%");
    await waitFor(() => expect(names()).toEqual(["50% off"]));
    expect(count()).toHaveTextContent("1 of 10001 rules");
    expect(pagesRead(since)).toEqual([["%50\\%%", PAGE_SIZE, 0]]);
  });

  it("moves a rule by keyboard with one move, not a new order for every rule", async () => {
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const tr = this.closest("tr[data-rule-id]");
      const index = tr ? Array.from(tr.parentElement!.children).indexOf(tr) : 0;
      return DOMRect.fromRect({ x: 0, y: index * 49, width: 600, height: 49 });
    });
    const table = big();
    const { user, since } = await rulesTab(settingsSide(table));
    within(document.querySelector<HTMLElement>("tr[data-rule-id='2']")!)
      .getByRole("button", { name: "Reorder" })
      .focus();
    for (const key of [" ", "{ArrowDown}", " "]) {
      await user.keyboard(key);
      await act(settle);
    }
    expect(since().filter(({ cmd }) => cmd === "db_execute")).toEqual([
      execute(statements.numberAll, []),
      execute(statements.move, [2, 3]),
    ]);
    expect(names().slice(0, 4)).toEqual(["rule 1", "rule 3", "rule 2", "rule 4"]);
    const stored = table.exec("SELECT id FROM rules ORDER BY position IS NULL, position, id LIMIT 4")[0].values.flat();
    expect(stored).toEqual([1, 3, 2, 4]);
  });
});

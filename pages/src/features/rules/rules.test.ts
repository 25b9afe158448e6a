import { describe, expect, it } from "vitest";
import { Database } from "@/lib/database";
import {
  conditionsSummary,
  conditionsText,
  type Decision,
  filterPattern,
  type NewRule,
  type ModifierKey,
  parseConditions,
  type RuleMatch,
} from "./rules";
import { createRulesDB, type RulesRepository } from "./rulesStore";
import { fakeBridge } from "@/test/fakeBridge";
import { row } from "@/test/fixtures";
import { addRules, rulesDatabase, selectRows, settingsSide, statements } from "@/test/rulesTable";

// What db_load answered; deliberately not the connection string, so a statement that names the
// connection instead of the handle shows.
const handle = "sqlite:/home/lark/.config/lark-gate/lark-gate.db";

const github = '[{"type":"domain","value":"github.com"}]';
const firefox = "/usr/bin/firefox";
const rows = [row(1, "rule 1", ["github.com"], firefox), row(2, "rule 2", ["example.org", "a.example"], firefox)];

const rule: NewRule = {
  name: "Work",
  type: "link",
  matchers: [{ type: "domain", value: "github.com" }],
  application: "/usr/bin/firefox",
};

// A native failure as db_execute / db_select deliver it: a plain text.
const failure = "error returned from database: (code: 1) no such table: rules";

// A rejected log write whose rejection is already handled, so only the Logger sees it fail.
function failedLogWrite() {
  const written = Promise.reject(new Error("log file closed"));
  written.catch(() => {});
  return written;
}

describe("Database", () => {
  it("loads through db_load and names the answered database in every later command", async () => {
    const bridge = fakeBridge((cmd) => (cmd === "db_load" ? handle : []));
    const db = await Database.load("sqlite:lark-gate.db");
    await db.select("SELECT 1");
    expect(bridge.calls).toEqual([
      { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } },
      { cmd: "db_select", args: { db: handle, query: "SELECT 1", values: [] } },
    ]);
  });

  it.each([
    {
      name: "execute with values",
      call: (db: Database) => db.execute("DELETE FROM rules WHERE id = $1", [4]),
      sent: { cmd: "db_execute", args: { db: handle, query: "DELETE FROM rules WHERE id = $1", values: [4] } },
    },
    {
      name: "execute without values",
      call: (db: Database) => db.execute("DELETE FROM rules"),
      sent: { cmd: "db_execute", args: { db: handle, query: "DELETE FROM rules", values: [] } },
    },
    {
      name: "select with values",
      call: (db: Database) => db.select("SELECT * from rules WHERE id = $1", [4, null]),
      sent: { cmd: "db_select", args: { db: handle, query: "SELECT * from rules WHERE id = $1", values: [4, null] } },
    },
    {
      name: "select without values",
      call: (db: Database) => db.select("SELECT * from rules"),
      sent: { cmd: "db_select", args: { db: handle, query: "SELECT * from rules", values: [] } },
    },
    {
      name: "close of a named database",
      call: (db: Database) => db.close("sqlite:other.db"),
      sent: { cmd: "db_close", args: { db: "sqlite:other.db" } },
    },
  ])("$name sends exactly its command", async ({ call, sent }) => {
    const bridge = fakeBridge(() => [1, 2]);
    await call(new Database(handle));
    expect(bridge.calls).toEqual([sent]);
  });

  it("close without a name leaves the choice to the native side (every database)", async () => {
    const bridge = fakeBridge(() => true);
    await expect(new Database(handle).close()).resolves.toBe(true);
    expect(bridge.calls).toEqual([{ cmd: "db_close", args: {} }]);
  });

  it("turns execute's [rowsAffected, lastInsertId] answer into an object", async () => {
    fakeBridge(() => [3, 17]);
    const result = await new Database(handle).execute("UPDATE rules SET active = 0");
    expect(result).toEqual({ lastInsertId: 17, rowsAffected: 3 });
    expect(Object.keys(result)).toEqual(["lastInsertId", "rowsAffected"]);
  });

  it("hands select's answer over untouched", async () => {
    const answer = [{ id: 1, matchers: github }];
    fakeBridge(() => answer);
    await expect(new Database(handle).select("SELECT * from rules")).resolves.toBe(answer);
  });

  it.each([
    { name: "load", call: () => Database.load("sqlite:lark-gate.db") },
    { name: "execute", call: () => new Database(handle).execute("DELETE FROM rules") },
    { name: "select", call: () => new Database(handle).select("SELECT * from rules") },
    { name: "close", call: () => new Database(handle).close(handle) },
  ])("$name rejects with exactly the native error value", async ({ call }) => {
    const structured = { code: 14, text: "unable to open database file" };
    fakeBridge(() => {
      throw structured;
    });
    await expect(call()).rejects.toBe(structured);
  });
});

const work: RuleMatch = {
  id: 1,
  name: "Work",
  application: "Firefox",
  position: 1,
  matcher: { type: "domain", value: "github.com" },
  reason: "www.github.com ends with github.com",
};
const code: RuleMatch = { ...work, id: 5, name: "Code", application: "Safari", position: 2 };
const decision: Decision = {
  url: "https://WWW.GitHub.com:8443/lark",
  host: "www.github.com:8443",
  application: "Firefox",
  rule: work,
  reason: work.reason,
  matches: [work, code],
};

// The native side answers route_decide with the decision, everything else with `answer`.
const engine = (answer: unknown) => (cmd: string) =>
  cmd === "route_decide" ? decision : cmd === "log_write" ? null : answer;

describe("RulesDB statements", () => {
  it.each([
    {
      name: "getRulesPage",
      call: (r: RulesRepository) => r.getRulesPage("%git%", 200, 100),
      answer: rows,
      sent: { cmd: "db_select", query: statements.selectPage, values: ["%git%", 100, 200] },
      result: [
        { ...rows[0], parsedMatchers: [{ type: "domain", value: "github.com" }], parsedConditions: null },
        {
          ...rows[1],
          parsedMatchers: [
            { type: "domain", value: "example.org" },
            { type: "domain", value: "a.example" },
          ],
          parsedConditions: null,
        },
      ],
    },
    {
      name: "insertRule",
      call: (r: RulesRepository) => r.insertRule(rule),
      answer: [1, 9],
      sent: {
        cmd: "db_execute",
        query: statements.insert,
        values: ["Work", "link", github, "/usr/bin/firefox", null, "any"],
      },
      result: { ok: true, value: { lastInsertId: 9, rowsAffected: 1 } },
    },
    {
      name: "restoreRule (every column back, parsedMatchers left out)",
      call: (r: RulesRepository) =>
        r.restoreRule({
          ...row(7, "rule 7", ["github.com"], firefox, { active: 0, position: 3, updated_at: "2024-06-02 08:00:00" }),
          parsedMatchers: [],
        }),
      answer: [1, 7],
      sent: {
        cmd: "db_execute",
        query: statements.restore,
        values: [7, "rule 7", "link", github, firefox, "2024-01-01 00:00:00", "2024-06-02 08:00:00", 0, 3, null, "any"],
      },
      result: { ok: true, value: { lastInsertId: 7, rowsAffected: 1 } },
    },
    {
      name: "restoreRule of a row without a position",
      call: (r: RulesRepository) => r.restoreRule(row(7, "rule 7", ["github.com"], firefox, { position: null })),
      answer: [1, 7],
      sent: {
        cmd: "db_execute",
        query: statements.restore,
        values: [
          7,
          "rule 7",
          "link",
          github,
          firefox,
          "2024-01-01 00:00:00",
          "2024-01-01 00:00:00",
          1,
          null,
          null,
          "any",
        ],
      },
      result: { ok: true, value: { lastInsertId: 7, rowsAffected: 1 } },
    },
    {
      name: "deleteRule",
      call: (r: RulesRepository) => r.deleteRule(4),
      answer: [1, 9],
      sent: { cmd: "db_execute", query: statements.remove, values: [4] },
      result: { ok: true, value: { lastInsertId: 9, rowsAffected: 1 } },
    },
    {
      name: "updateRule",
      call: (r: RulesRepository) =>
        r.updateRule(4, { ...rule, type: "file", matchers: [], application: "/usr/bin/evince" }),
      answer: [1, 9],
      sent: {
        cmd: "db_execute",
        query: statements.update,
        values: ["Work", "file", "[]", "/usr/bin/evince", null, "any", 4],
      },
      result: { ok: true, value: { lastInsertId: 9, rowsAffected: 1 } },
    },
    {
      name: "toggleRuleActive on",
      call: (r: RulesRepository) => r.toggleRuleActive(4, true),
      answer: [1, 0],
      sent: { cmd: "db_execute", query: statements.setActive, values: [1, 4] },
      result: { ok: true, value: { lastInsertId: 0, rowsAffected: 1 } },
    },
    {
      name: "toggleRuleActive off",
      call: (r: RulesRepository) => r.toggleRuleActive(4, false),
      answer: [0, 0],
      sent: { cmd: "db_execute", query: statements.setActive, values: [0, 4] },
      result: { ok: true, value: { lastInsertId: 0, rowsAffected: 0 } },
    },
    {
      name: "getRulesSummary",
      call: (r: RulesRepository) => r.getRulesSummary(""),
      answer: [{ total: 12, shown: 12, other_types: 1 }],
      sent: { cmd: "db_select", query: statements.selectSummary, values: [""] },
      result: { total: 12, shown: 12, otherTypes: true },
    },
  ])("$name sends its statement and values and resolves to the answer", async ({ call, answer, sent, result }) => {
    const bridge = fakeBridge((cmd) => (cmd === "log_write" ? null : answer));
    await expect(call(createRulesDB(new Database(handle)))).resolves.toStrictEqual(result);
    const { cmd, query, values } = sent;
    expect(bridge.commands()).toEqual([{ cmd, args: { db: handle, query, values } }]);
    expect(bridge.logs()).toEqual([]);
  });

  it.each([
    { name: "not valid JSON", text: "[{type:domain}" },
    { name: "empty", text: "" },
    { name: "JSON but no list", text: '{"type":"domain","value":"github.com"}' },
  ])("getRulesPage keeps the other rules when one row's matchers are $name, and logs that row", async ({ text }) => {
    const bridge = fakeBridge((cmd) =>
      cmd === "log_write"
        ? null
        : [rows[0], row(2, "rule 2", [], firefox, { matchers: text }), row(3, "rule 3", ["github.com"], firefox)],
    );
    const listed = await createRulesDB(new Database(handle)).getRulesPage("", 0, 100);
    expect(listed.map((r) => [r.id, r.parsedMatchers])).toEqual([
      [1, [{ type: "domain", value: "github.com" }]],
      [2, []],
      [3, [{ type: "domain", value: "github.com" }]],
    ]);
    expect(bridge.logs()[0]).toEqual([5, "Error while reading the matchers of rule 2"]);
    expect(
      bridge
        .logs()
        .slice(1)
        .map(([level]) => level),
    ).toEqual([5, 5, 1]);
  });
});

describe("RulesDB routing", () => {
  const url = decision.url;
  // As the drop handling always wrote it: the parser's host, port included.
  const info = [3, "Get Matching Rules with URL www.github.com:8443"];

  it.each([
    {
      name: "getMatchingRules asks for every match and resolves to them",
      call: (r: RulesRepository) => r.getMatchingRules(url),
      sent: { cmd: "route_decide", args: { url, all: true } },
      result: [work, code],
      logs: [info],
    },
    {
      name: "decide asks for the winner and resolves to the decision",
      call: (r: RulesRepository) => r.decide(url),
      sent: { cmd: "route_decide", args: { url } },
      result: decision,
      logs: [info],
    },
    {
      name: "explain asks for every match and logs nothing",
      call: (r: RulesRepository) => r.explain(url),
      sent: { cmd: "route_decide", args: { url, all: true } },
      result: { ok: true, value: decision },
      logs: [],
    },
    {
      name: "checkMatcher resolves to the normalised value",
      call: (r: RulesRepository) => r.checkMatcher({ type: "host", value: "WWW.GitHub.com." }),
      sent: { cmd: "route_check_matcher", args: { type: "host", value: "WWW.GitHub.com." } },
      result: { ok: true, value: "www.github.com" },
      logs: [],
    },
  ])("$name", async ({ call, sent, result, logs }) => {
    const bridge = fakeBridge(engine("www.github.com"));
    await expect(call(createRulesDB(new Database(handle)))).resolves.toStrictEqual(result);
    expect(bridge.commands()).toEqual([sent]);
    expect(bridge.logs()).toEqual(logs);
  });

  it("writes the info record before asking the engine", async () => {
    const bridge = fakeBridge(engine(null));
    await createRulesDB(new Database(handle)).decide("https://a.example/");
    expect(bridge.calls.map(({ cmd }) => cmd)).toEqual(["log_write", "route_decide"]);
  });

  it.each([
    { name: "a mailto link", url: "mailto:lark@example.com", host: "" },
    { name: "text that is no URL (named as it came)", url: "github.com", host: "github.com" },
  ])("names the host of $name in the record", async ({ url, host }) => {
    const bridge = fakeBridge(engine(null));
    await createRulesDB(new Database(handle)).decide(url);
    expect(bridge.logs()).toEqual([[3, `Get Matching Rules with URL ${host}`]]);
  });
});

describe("RulesDB fallbacks", () => {
  const saving = "Error while saving the data";
  const fetching = "Error while fetching matching rules";
  const url = "https://github.com/";

  it.each([
    {
      name: "getRulesPage",
      call: (r: RulesRepository) => r.getRulesPage("", 0, 100),
      fallback: [],
      logs: [
        [5, "Error while reading the rules"],
        [5, failure],
      ],
    },
    {
      name: "getRulesSummary",
      call: (r: RulesRepository) => r.getRulesSummary(""),
      fallback: { total: 0, shown: 0, otherTypes: false },
      logs: [
        [5, "Error while counting the rules"],
        [5, failure],
      ],
    },
    {
      name: "getMatchingRules",
      call: (r: RulesRepository) => r.getMatchingRules(url),
      fallback: [],
      logs: [
        [3, "Get Matching Rules with URL github.com"],
        [5, fetching],
        [5, failure],
      ],
    },
    {
      name: "decide",
      call: (r: RulesRepository) => r.decide(url),
      fallback: null,
      logs: [
        [3, "Get Matching Rules with URL github.com"],
        [5, fetching],
        [5, failure],
      ],
    },
    ...[
      { name: "insertRule", call: (r: RulesRepository) => r.insertRule(rule), log: saving },
      {
        name: "restoreRule",
        call: (r: RulesRepository) => r.restoreRule(row(4, "rule 4", ["github.com"], firefox)),
        log: "Error while restoring the rule",
      },
      { name: "moveRule", call: (r: RulesRepository) => r.moveRule(2, 1), log: "Error while reordering the rules" },
      { name: "deleteRule", call: (r: RulesRepository) => r.deleteRule(4), log: "Error while deleting the rule" },
      { name: "updateRule", call: (r: RulesRepository) => r.updateRule(4, rule), log: "Error while updating the rule" },
      {
        name: "toggleRuleActive",
        call: (r: RulesRepository) => r.toggleRuleActive(4, true),
        log: "Error while switching the rule",
      },
    ].map(({ name, call, log }) => ({
      name,
      call,
      // A write that did not happen says why, for the page to show.
      fallback: { ok: false, error: failure },
      logs: [
        [5, log],
        [5, failure],
      ],
    })),
  ])(
    "$name resolves to its fallback when the native side fails, logging only what it must",
    async ({ call, fallback, logs }) => {
      const bridge = fakeBridge((cmd) => {
        if (cmd === "log_write") return null;
        throw failure;
      });
      await expect(call(createRulesDB(new Database(handle)))).resolves.toStrictEqual(fallback);
      expect(bridge.logs()).toEqual(logs);
    },
  );

  // The texts go to the user as they are, ICU's wording included.
  it.each([
    { name: "a text", error: "U_REGEX_MISMATCHED_PAREN: (github", shown: "U_REGEX_MISMATCHED_PAREN: (github" },
    { name: "an Error", error: new Error("not an absolute URL: foo"), shown: "not an absolute URL: foo" },
    { name: "a structured value", error: { code: 3 }, shown: '{"code":3}' },
  ])("explain and checkMatcher resolve to the refusal when it is $name, logging nothing", async ({ error, shown }) => {
    const bridge = fakeBridge((cmd) => {
      if (cmd === "log_write") return null;
      throw error;
    });
    const repository = createRulesDB(new Database(handle));
    await expect(repository.explain("foo")).resolves.toEqual({ ok: false, error: shown });
    await expect(repository.checkMatcher({ type: "regex", value: "(github" })).resolves.toEqual({
      ok: false,
      error: shown,
    });
    expect(bridge.logs()).toEqual([]);
  });

  it("logs an Error from the database with its name, message and stack", async () => {
    const error = new TypeError("answer is not iterable");
    error.stack = "TypeError: answer is not iterable\n    at execute (database.ts:1:1)";
    const bridge = fakeBridge((cmd) => {
      if (cmd === "log_write") return null;
      throw error;
    });
    await expect(createRulesDB(new Database(handle)).insertRule(rule)).resolves.toEqual({
      ok: false,
      error: error.message,
    });
    expect(bridge.logs()).toEqual([
      [5, "Error while saving the data"],
      [5, "Error Name TypeError"],
      [5, "Error Message answer is not iterable"],
      [1, error.stack],
    ]);
  });

  it.each([
    { name: "never answered", write: () => new Promise(() => {}) },
    { name: "failed", write: failedLogWrite },
  ])("a log write that is $name changes no result", async ({ write }) => {
    const failing = () =>
      fakeBridge((cmd) => {
        if (cmd === "log_write") return write();
        throw failure;
      });
    const answering = () => fakeBridge((cmd) => (cmd === "log_write" ? write() : decision));
    const db = new Database(handle);

    answering();
    await expect(createRulesDB(db).decide(url)).resolves.toEqual(decision);
    failing();
    await expect(createRulesDB(db).decide(url)).resolves.toBeNull();
    failing();
    await expect(createRulesDB(db).insertRule(rule)).resolves.toEqual({ ok: false, error: failure });
  });
});

describe("stored matchers", () => {
  const stored = '[{"type":"domain","value":"github.com"},{"type":"regex","value":"^https://a\\\\.example/"}]';
  // Built the way a form might: value first, with a member of its own.
  const scrambled = [
    { value: "github.com", type: "domain" },
    { key: "row-2", value: "^https://a\\.example/", type: "regex" },
  ] as NewRule["matchers"];

  it.each([
    { name: "insertRule", call: (r: RulesRepository) => r.insertRule({ ...rule, matchers: scrambled }) },
    {
      name: "updateRule",
      call: (r: RulesRepository) => r.updateRule(4, { ...rule, matchers: scrambled }),
    },
  ])("$name writes each matcher as type then value, and nothing else", async ({ call }) => {
    const bridge = fakeBridge(() => [1, 1]);
    await call(createRulesDB(new Database(handle)));
    expect((bridge.commands()[0].args.values as unknown[])[2]).toBe(stored);
  });
});

// The statements themselves, run by SQLite on the program's schema.
describe("RulesDB on a real rules table", () => {
  const over = (table: Parameters<typeof settingsSide>[0]) => {
    const bridge = fakeBridge(settingsSide(table));
    return { bridge, rules: createRulesDB(new Database(handle)) };
  };
  const names = (listed: { name: string }[]) => listed.map((r) => r.name);
  const order = (db: ReturnType<typeof rulesDatabase>) =>
    selectRows(db, "SELECT id FROM rules ORDER BY position IS NULL, position, id").map((r) => r.id);

  it("reads pages in the user's order, rows without a position last by id", async () => {
    const { rules } = over([
      row(1, "c", [], firefox, { position: 3 }),
      row(2, "no position 2", [], firefox, { position: null }),
      row(3, "a", [], firefox, { position: 1 }),
      row(4, "b", [], firefox, { position: 2 }),
      row(5, "no position 5", [], firefox, { position: null }),
    ]);
    expect(names(await rules.getRulesPage("", 0, 2))).toEqual(["a", "b"]);
    expect(names(await rules.getRulesPage("", 2, 2))).toEqual(["c", "no position 2"]);
    expect(names(await rules.getRulesPage("", 4, 2))).toEqual(["no position 5"]);
    expect(await rules.getRulesPage("", 6, 2)).toEqual([]);
    // Filtered, the places count among the kept rules only.
    expect(names(await rules.getRulesPage(filterPattern("position"), 0, 5))).toEqual([
      "no position 2",
      "no position 5",
    ]);
    expect(names(await rules.getRulesPage(filterPattern("position"), 1, 5))).toEqual(["no position 5"]);
  });

  const filterRows = [
    row(1, "Work", ["github.com"], "Firefox"),
    row(2, "100% sure", ["a.example"], "Safari"),
    row(3, "1000 things", ["b.example"], "Safari"),
    row(4, "a_b", ["c.example"], "Safari"),
    row(5, "axb", ["d.example"], "Safari"),
    row(6, "back\\slash", ["e.example"], "Safari"),
    row(7, "Damaged", [], "Safari", { matchers: '"github.com"' }),
    row(8, "Files", ["files.example"], "Evince", { type: "file" }),
  ];

  it.each([
    { by: "name, in any ASCII case", typed: "WORK", shown: ["Work"] },
    { by: "application", typed: "evince", shown: ["Files"] },
    { by: "a matcher's value", typed: "ub.co", shown: ["Work"] },
    { by: "a matcher's value only, not its kind", typed: "domain", shown: [] },
    { by: "% taken literally", typed: "0%", shown: ["100% sure"] },
    { by: "_ taken literally", typed: "a_", shown: ["a_b"] },
    { by: "\\ taken literally", typed: "k\\s", shown: ["back\\slash"] },
    { by: "blanks around the text ignored", typed: "  axb ", shown: ["axb"] },
    { by: "a quote, which stays a value", typed: "' OR 1=1 --", shown: [] },
  ])("filters in SQL by $by, and counts what it keeps", async ({ typed, shown }) => {
    const { rules, bridge } = over(filterRows);
    const pattern = filterPattern(typed);
    expect(names(await rules.getRulesPage(pattern, 0, 100))).toEqual(shown);
    expect(await rules.getRulesSummary(pattern)).toEqual({ total: 8, shown: shown.length, otherTypes: true });
    // The text travels as a bound value; the statements never change.
    expect(new Set(bridge.commands().map(({ args }) => args.query))).toEqual(
      new Set([statements.selectPage, statements.selectSummary]),
    );
    expect(bridge.logs()).toEqual([]);
  });

  it("counts every rule without a filter, and says when all are for links", async () => {
    const { rules } = over(filterRows.slice(0, 3));
    expect(await rules.getRulesSummary("")).toEqual({ total: 3, shown: 3, otherTypes: false });
  });

  // From the order 1..6 (positions with gaps, as deletes leave them).
  it.each([
    { name: "down", id: 2, to: 5, order: [1, 3, 4, 5, 2, 6], written: 4 },
    { name: "up", id: 5, to: 2, order: [1, 5, 2, 3, 4, 6], written: 4 },
    { name: "to the top", id: 6, to: 1, order: [6, 1, 2, 3, 4, 5], written: 6 },
    { name: "to the bottom", id: 1, to: 6, order: [2, 3, 4, 5, 6, 1], written: 6 },
    { name: "next to its neighbour", id: 3, to: 4, order: [1, 2, 4, 3, 5, 6], written: 2 },
    { name: "onto a rule that is gone", id: 3, to: 99, order: [1, 2, 3, 4, 5, 6], written: 0 },
  ])("moves a rule $name, writing only the rows between", async ({ id, to, order: expected, written }) => {
    const db = rulesDatabase([1, 2, 3, 4, 5, 6].map((n) => row(n, `r${n}`, [], firefox, { position: n * 10 })));
    const { rules } = over(db);
    await expect(rules.moveRule(id, to)).resolves.toEqual({
      ok: true,
      value: { rowsAffected: written, lastInsertId: expect.any(Number) },
    });
    expect(order(db)).toEqual(expected);
  });

  it("numbers rows without a position or sharing one first, keeping the order, then moves", async () => {
    const db = rulesDatabase([
      row(1, "a", [], firefox, { position: 1 }),
      row(2, "b", [], firefox, { position: 1 }),
      row(3, "c", [], firefox, { position: null }),
      row(4, "d", [], firefox, { position: 2 }),
      row(5, "e", [], firefox, { position: null }),
    ]);
    const { rules } = over(db);
    await rules.moveRule(5, 3);
    expect(order(db)).toEqual([1, 2, 4, 5, 3]);
    expect(selectRows(db, "SELECT count(DISTINCT position) AS n FROM rules")).toEqual([{ n: 5 }]);
  });

  it("moves one of 10 000 rules by writing the few rows it passes", async () => {
    const db = rulesDatabase();
    addRules(db, 10_000);
    const { rules, bridge } = over(db);
    const [moved, target] = [9_000, 9_003];
    await expect(rules.moveRule(moved, target)).resolves.toMatchObject({ ok: true, value: { rowsAffected: 4 } });
    const numbered = bridge.commands().find(({ args }) => args.query === statements.numberAll);
    expect(numbered).toBeDefined();
    const around = (await rules.getRulesPage("", 8_997, 6)).map((r) => r.id);
    expect(around).toEqual([8_998, 8_999, 9_001, 9_002, 9_003, 9_000]);
  });
});

describe("rule conditions", () => {
  it.each([
    { name: "none", given: null, stored: null },
    { name: "empty parts", given: { source: { not: false, apps: [] }, modifiers: [] }, stored: null },
    {
      name: "a source",
      given: { source: { not: false, apps: ["slack.desktop", "xterm"] } },
      stored: '{"source":{"not":false,"apps":["slack.desktop","xterm"]}}',
    },
    {
      name: "keys in their usual order, once each",
      given: { modifiers: ["super", "shift", "shift"] as ModifierKey[] },
      stored: '{"modifiers":["shift","super"]}',
    },
    {
      name: "both, extra members dropped",
      given: { source: { not: true, apps: ["slack"], extra: 1 }, modifiers: ["ctrl"], other: true } as never,
      stored: '{"source":{"not":true,"apps":["slack"]},"modifiers":["ctrl"]}',
    },
  ])("stores $name as the engine reads it, and reads it back", ({ given, stored }) => {
    expect(conditionsText(given)).toBe(stored);
    expect(conditionsText(parseConditions(stored))).toBe(stored);
  });

  it.each([
    { text: "[]", why: "not an object" },
    { text: '{"weekday":["mon"]}', why: "unknown" },
    { text: '{"source":{"apps":[]}}', why: "source" },
    { text: '{"source":{"not":"yes","apps":["x"]}}', why: "source" },
    { text: '{"modifiers":["hyper"]}', why: "held keys" },
  ])("refuses conditions the engine would skip: $text", ({ text, why }) => {
    expect(() => parseConditions(text)).toThrow(why);
  });

  it("sums conditions up in a few words", () => {
    const name = (app: string) => (app === "slack.desktop" ? "Slack" : app);
    expect(conditionsSummary({ source: { not: false, apps: ["slack.desktop", "xterm"] } }, name)).toEqual([
      "from Slack or xterm",
    ]);
    expect(
      conditionsSummary({ source: { not: true, apps: ["slack.desktop"] }, modifiers: ["ctrl", "shift"] }, name),
    ).toEqual(["not from Slack", "holding Shift+Ctrl"]);
  });

  it("are written, read, changed and restored on the program's table", async () => {
    const db = rulesDatabase([row(1, "Old", ["github.com"], firefox)]);
    const bridge = fakeBridge(settingsSide(db));
    const rules = createRulesDB(new Database(handle));
    const stored = await rules.insertRule({
      name: "From Slack",
      type: "link",
      matchers: [],
      application: "Chromium",
      conditions: { source: { not: false, apps: ["slack.desktop"] }, modifiers: ["shift"] },
      combination: "all",
    });
    expect(stored.ok).toBe(true);
    const read = await rules.getRulesPage("", 0, 10);
    expect(read.map((r) => [r.name, r.combination, r.parsedConditions])).toEqual([
      ["Old", "any", null],
      ["From Slack", "all", { source: { not: false, apps: ["slack.desktop"] }, modifiers: ["shift"] }],
    ]);
    const [, added] = read;
    await rules.updateRule(added.id, { name: "From Slack", type: "link", matchers: [], application: "Chromium" });
    expect(selectRows(db, "SELECT conditions, combination FROM rules WHERE id = ?", [added.id])).toEqual([
      { conditions: null, combination: "any" },
    ]);
    await rules.deleteRule(1);
    await rules.restoreRule(read[0]);
    await rules.deleteRule(added.id);
    await rules.restoreRule(added);
    expect(selectRows(db, "SELECT name, conditions, combination FROM rules ORDER BY id")).toEqual([
      { name: "Old", conditions: null, combination: "any" },
      {
        name: "From Slack",
        conditions: '{"source":{"not":false,"apps":["slack.desktop"]},"modifiers":["shift"]}',
        combination: "all",
      },
    ]);
    expect(bridge.logs()).toEqual([]);
  });

  it("reads a row whose conditions another client damaged as unreadable, keeping the rest", async () => {
    const db = rulesDatabase([
      row(1, "Fine", ["a.example"], firefox),
      row(2, "Damaged", ["b.example"], firefox, { conditions: '{"source":7}' }),
    ]);
    const bridge = fakeBridge(settingsSide(db));
    const read = await createRulesDB(new Database(handle)).getRulesPage("", 0, 10);
    expect(read.map((r) => [r.name, r.parsedConditions, r.parsedMatchers?.length])).toEqual([
      ["Fine", null, 1],
      ["Damaged", undefined, 1],
    ]);
    expect(
      bridge
        .logs()
        .map(([, message]) => String(message))
        .join("\n"),
    ).toContain("conditions of rule 2");
  });

  it("asks the engine as if the link came from an application", async () => {
    const bridge = fakeBridge(engine(null));
    const origin = { source: { desktopId: "slack.desktop", name: "Slack" }, modifiers: ["shift" as const] };
    await createRulesDB(new Database(handle)).explain("https://github.com/", origin);
    expect(bridge.commands()).toEqual([
      { cmd: "route_decide", args: { url: "https://github.com/", all: true, origin } },
    ]);
  });
});

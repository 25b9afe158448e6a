import { describe, expect, it } from "vitest";
import { Database } from "./database";
import { createRulesDB, type NewRule, type Rule, type RulesRepository } from "./rules";
import { fakeBridge } from "./test/fakeBridge";

// What db_load answered; deliberately not the connection string, so a statement that names the
// connection instead of the handle shows.
const handle = "sqlite:/home/lark/.config/lark-gate/lark-gate.db";

function row(id: number, matchers: string, extra: Partial<Rule> = {}): Rule {
  return {
    id,
    name: `rule ${id}`,
    type: "link",
    matchers,
    application: "/usr/bin/firefox",
    created_at: "2024-05-01 10:00:00",
    updated_at: "2024-05-01 10:00:00",
    active: 1,
    ...extra,
  };
}

const github = '[{"type":"domain","value":"github.com"}]';
const rows = [row(1, github), row(2, '[{"type":"domain","value":"example.org"},{"type":"domain","value":"a.example"}]')];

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

describe("RulesDB operations", () => {
  const info = (host: string) => [3, `Get Matching Rules with URL ${host}`];

  it.each([
    {
      name: "getAllRules",
      call: (r: RulesRepository) => r.getAllRules(),
      answer: rows,
      sent: { cmd: "db_select", query: "SELECT * from rules", values: [] },
      result: [
        { ...rows[0], parsedMatchers: [{ type: "domain", value: "github.com" }] },
        {
          ...rows[1],
          parsedMatchers: [
            { type: "domain", value: "example.org" },
            { type: "domain", value: "a.example" },
          ],
        },
      ],
      logs: [],
    },
    {
      name: "getMatchingRules",
      call: (r: RulesRepository) => r.getMatchingRules("github.com"),
      answer: [rows[0]],
      sent: {
        cmd: "db_select",
        query:
          "SELECT * from rules WHERE EXISTS (SELECT 1 FROM json_each(matchers) WHERE json_each.value LIKE ?)",
        values: ["%github.com%"],
      },
      result: [rows[0]],
      logs: [info("github.com")],
    },
    {
      name: "insertRule",
      call: (r: RulesRepository) => r.insertRule(rule),
      answer: [1, 9],
      sent: {
        cmd: "db_execute",
        query: "INSERT INTO rules (name, type, matchers, application) VALUES ($1, $2, $3, $4)",
        values: ["Work", "link", github, "/usr/bin/firefox"],
      },
      result: { lastInsertId: 9, rowsAffected: 1 },
      logs: [],
    },
    {
      name: "deleteRule",
      call: (r: RulesRepository) => r.deleteRule(4),
      answer: [1, 9],
      sent: { cmd: "db_execute", query: "DELETE FROM rules WHERE id = $1", values: [4] },
      result: { lastInsertId: 9, rowsAffected: 1 },
      logs: [],
    },
    {
      name: "updateRule",
      call: (r: RulesRepository) =>
        r.updateRule(4, { ...rule, type: "file", matchers: [], application: "/usr/bin/evince" }),
      answer: [1, 9],
      sent: {
        cmd: "db_execute",
        query: "UPDATE rules SET name = $1, type = $2, matchers = $3, application = $4 WHERE id = $5",
        values: ["Work", "file", "[]", "/usr/bin/evince", 4],
      },
      result: { lastInsertId: 9, rowsAffected: 1 },
      logs: [],
    },
    {
      name: "toggleRuleActive on",
      call: (r: RulesRepository) => r.toggleRuleActive(4, true),
      answer: [1, 0],
      sent: { cmd: "db_execute", query: "UPDATE rules SET active = $1 WHERE id = $2", values: [1, 4] },
      result: { lastInsertId: 0, rowsAffected: 1 },
      logs: [],
    },
    {
      name: "toggleRuleActive off",
      call: (r: RulesRepository) => r.toggleRuleActive(4, false),
      answer: [0, 0],
      sent: { cmd: "db_execute", query: "UPDATE rules SET active = $1 WHERE id = $2", values: [0, 4] },
      result: { lastInsertId: 0, rowsAffected: 0 },
      logs: [],
    },
  ])("$name sends its statement and values and resolves to the answer", async ({ call, answer, sent, result, logs }) => {
    const bridge = fakeBridge((cmd) => (cmd === "log_write" ? null : answer));
    await expect(call(createRulesDB(new Database(handle)))).resolves.toStrictEqual(result);
    const { cmd, query, values } = sent;
    expect(bridge.commands()).toEqual([{ cmd, args: { db: handle, query, values } }]);
    expect(bridge.logs()).toEqual(logs);
  });

  it("logs the matching lookup before sending it", async () => {
    const bridge = fakeBridge(() => []);
    await createRulesDB(new Database(handle)).getMatchingRules("a.example");
    expect(bridge.calls.map(({ cmd }) => cmd)).toEqual(["log_write", "db_select"]);
  });
});

describe("RulesDB fallbacks", () => {
  const saving = "Error while saving the data";
  const fetching = "Error while fetching matching rules";

  it.each([
    { name: "getAllRules", call: (r: RulesRepository) => r.getAllRules(), fallback: [], logs: [] },
    {
      name: "getMatchingRules",
      call: (r: RulesRepository) => r.getMatchingRules("github.com"),
      fallback: [],
      logs: [
        [3, "Get Matching Rules with URL github.com"],
        [5, fetching],
        [5, failure],
      ],
    },
    {
      name: "insertRule",
      call: (r: RulesRepository) => r.insertRule(rule),
      fallback: null,
      logs: [
        [5, saving],
        [5, failure],
      ],
    },
    { name: "deleteRule", call: (r: RulesRepository) => r.deleteRule(4), fallback: [], logs: [] },
    {
      name: "updateRule",
      call: (r: RulesRepository) => r.updateRule(4, rule),
      fallback: [],
      logs: [],
    },
    {
      name: "toggleRuleActive",
      call: (r: RulesRepository) => r.toggleRuleActive(4, true),
      fallback: [],
      logs: [],
    },
  ])("$name resolves to its fallback when the database fails, logging only what it must", async ({ call, fallback, logs }) => {
    const bridge = fakeBridge((cmd) => {
      if (cmd === "log_write") return null;
      throw failure;
    });
    await expect(call(createRulesDB(new Database(handle)))).resolves.toStrictEqual(fallback);
    expect(bridge.logs()).toEqual(logs);
  });

  it("logs an Error from the database with its name, message and stack", async () => {
    const error = new TypeError("answer is not iterable");
    error.stack = "TypeError: answer is not iterable\n    at execute (database.ts:1:1)";
    const bridge = fakeBridge((cmd) => {
      if (cmd === "log_write") return null;
      throw error;
    });
    await expect(createRulesDB(new Database(handle)).insertRule(rule)).resolves.toBeNull();
    expect(bridge.logs()).toEqual([
      [5, "Error while saving the data"],
      [5, "Error Name TypeError"],
      [5, "Error Message answer is not iterable"],
      [1, error.stack],
    ]);
  });

  it.each([
    { name: "not valid JSON", answer: [row(1, "[{type:domain}")] },
    { name: "not valid JSON in one row of several", answer: [row(1, github), row(2, "")] },
  ])("getAllRules gives [] and logs nothing when stored matchers are $name", async ({ answer }) => {
    const bridge = fakeBridge((cmd) => (cmd === "log_write" ? null : answer));
    await expect(createRulesDB(new Database(handle)).getAllRules()).resolves.toEqual([]);
    expect(bridge.logs()).toEqual([]);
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
    const answering = (answer: unknown) => fakeBridge((cmd) => (cmd === "log_write" ? write() : answer));
    const db = new Database(handle);

    answering([rows[0]]);
    await expect(createRulesDB(db).getMatchingRules("github.com")).resolves.toEqual([rows[0]]);
    failing();
    await expect(createRulesDB(db).getMatchingRules("github.com")).resolves.toEqual([]);
    failing();
    await expect(createRulesDB(db).insertRule(rule)).resolves.toBeNull();
  });
});

describe("stored matchers", () => {
  const stored = '[{"type":"domain","value":"github.com"},{"type":"domain","value":"a.example"}]';
  // Built the way a form might: value first, with a member of its own.
  const scrambled = [
    { value: "github.com", type: "domain" },
    { key: "row-2", value: "a.example", type: "domain" },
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

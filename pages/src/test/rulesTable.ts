// A native side whose rules table is a real SQLite database in memory (the program's own schema),
// for the settings page: the pages' statements run as they would in the program.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import initSqlJs, { type BindParams, type Database as SqlDatabase, type SqlValue } from "sql.js";
import type { Decision, Rule } from "@/features/rules/rules";
import { desktopApps, status } from "./desktop";

type Args = Record<string, unknown>;

export const apps = [
  { id: "L0FwcGxpY2F0aW9ucy9TYWZhcmkuYXBw", name: "Safari", path: "/Applications/Safari.app" },
  { id: "L0FwcGxpY2F0aW9ucy9GaXJlZm94LmFwcA", name: "Firefox", path: "/Applications/Firefox.app" },
];

// Paths, not URLs: under jsdom the URL class is not node's own.
const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));
const SQL = await initSqlJs({
  wasmBinary: readFileSync(here("../../node_modules/sql.js/dist/sql-wasm.wasm")).buffer as ArrayBuffer,
});

// The migrations as the program runs them: the C++ string literals of its schema header, joined.
const header = readFileSync(here("../../../src/routing/schema.h"), "utf8");
const pickerHeader = readFileSync(here("../../../src/routing/schema_picker.h"), "utf8");
function migration(name: string, from = header): string {
  const body = from.slice(from.indexOf(name)).split(";\n\n")[0];
  return Array.from(body.matchAll(/"((?:[^"\\]|\\.)*)"/g), ([, text]) =>
    text.replace(/\\(.)/g, (_, c: string) => (c === "n" ? "\n" : c === "t" ? "\t" : c)),
  ).join("");
}
const schema = [
  migration("create_rules_table_v1"),
  migration("add_rule_position_v2"),
  migration("add_rewrites_v3"),
  migration("add_rule_conditions_v4"),
  migration("add_picker_choices_v5", pickerHeader),
];

const columns = [
  "id",
  "name",
  "type",
  "matchers",
  "application",
  "created_at",
  "updated_at",
  "active",
  "position",
  "conditions",
  "combination",
];
// What the table gives a row that leaves them out.
const columnDefaults: Partial<Record<string, SqlValue>> = { conditions: null, combination: "any" };

/** A rules database with the program's schema holding `rows` as they are. */
export function rulesDatabase(rows: Rule[] = []): SqlDatabase {
  const db = new SQL.Database();
  for (const step of schema) db.exec(step);
  const insert = db.prepare(`INSERT INTO rules (${columns}) VALUES (${columns.map(() => "?")})`);
  for (const row of rows)
    insert.run(
      columns.map((c) => (row[c as keyof Rule] === undefined ? columnDefaults[c] : row[c as keyof Rule]) as SqlValue),
    );
  insert.free();
  return db;
}

/**
 * Adds `count` rules as another client would: "rule 1", "rule 2", … each with the domain
 * site<n>.example and the application "App <n % 7>", positioned after the rest.
 */
export function addRules(db: SqlDatabase, count: number) {
  db.run(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
     INSERT INTO rules (name, type, matchers, application, position)
     SELECT 'rule ' || i, 'link', '[{"type":"domain","value":"site' || i || '.example"}]', 'App ' || (i % 7),
            (SELECT COALESCE(MAX(position), 0) FROM rules) + i FROM n`,
    [count],
  );
}

/** Runs one statement as db_select answers it: one object per row, named by column. */
export function selectRows(db: SqlDatabase, query: string, values: unknown[] = []): Record<string, unknown>[] {
  const statement = db.prepare(query);
  try {
    statement.bind(params(query, values));
    const rows = [];
    while (statement.step()) rows.push(statement.getAsObject());
    return rows;
  } finally {
    statement.free();
  }
}

// "$n" takes the n-th value wherever it stands, as the program binds; "?" the values in turn.
function params(query: string, values: unknown[]): BindParams {
  if (!/\$\d/.test(query)) return values as SqlValue[];
  return Object.fromEntries(values.map((value, i) => [`$${i + 1}`, value as SqlValue]));
}

/** The engine's answer when no rule matches. */
export function noMatch(url: string): Decision {
  return { url, host: "", application: null, rule: null, reason: "no rule matches", matches: [] };
}

/**
 * Answers db_load, get_installed_apps, db_select and db_execute on a real rules table (a database
 * or the rows to fill one with), the routing commands (no rule matches; every matcher value is
 * accepted as it is) and the handler commands (Lark Gate is not the default; Firefox was).
 * `overrides` replaces single commands (throw to fail). A failing statement rejects with
 * SQLite's message, as the native side does.
 */
export function settingsSide(
  table: Rule[] | SqlDatabase = [],
  overrides: Record<string, (args: Args) => unknown> = {},
) {
  const db = Array.isArray(table) ? rulesDatabase(table) : table;
  let nextListener = 1;
  const sql = <T>(run: () => T): T => {
    try {
      return run();
    } catch (error) {
      throw error instanceof Error ? error.message : error;
    }
  };
  return (cmd: string, args: Args): unknown => {
    const own = overrides[cmd];
    if (own) return own(args);
    switch (cmd) {
      case "db_load":
        return "sqlite:lark-gate.db";
      case "get_installed_apps":
        return apps;
      case "store_load":
        return 7;
      case "store_get":
        return [null, false];
      case "db_select":
        return sql(() => selectRows(db, String(args.query), args.values as unknown[]));
      case "db_execute":
        return sql(() => {
          db.run(String(args.query), params(String(args.query), args.values as unknown[]));
          const changed = db.getRowsModified();
          const [[last]] = db.exec("SELECT last_insert_rowid()")[0].values;
          return [changed, Number(last)];
        });
      case "route_decide":
        return noMatch(String(args.url));
      case "route_check_matcher":
        return args.value;
      case "route_check_rewrite":
        if (String(args.pattern) === "") throw "Enter a value";
        return { name: String(args.name || args.pattern).trim(), pattern: args.pattern, replacement: args.replacement };
      case "log_write":
        return null;
      case "handler_status":
        return status(false);
      case "handler_set_default":
        return status(Boolean(args.enabled));
      case "handler_apps":
        return desktopApps;
      case "event_listen":
        return nextListener++;
      case "app_version":
        return "0.1.0";
      case "recent_list":
        return [];
      case "recent_record":
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  };
}
export { statements } from "@/features/rules/rulesStore";

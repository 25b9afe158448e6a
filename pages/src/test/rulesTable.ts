// A native side whose rules table lives in memory, for the settings page.
import type { Decision, Rule } from "@/features/rules/rules";
import { desktopApps, status } from "./desktop";
import { row } from "./fixtures";

type Args = Record<string, unknown>;

export const apps = [
  { id: "L0FwcGxpY2F0aW9ucy9TYWZhcmkuYXBw", name: "Safari", path: "/Applications/Safari.app" },
  { id: "L0FwcGxpY2F0aW9ucy9GaXJlZm94LmFwcA", name: "Firefox", path: "/Applications/Firefox.app" },
];

export const statements = {
  selectAll: "SELECT * from rules ORDER BY position IS NULL, position, id",
  insert:
    "INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, $2, $3, $4, (SELECT COALESCE(MAX(position), 0) + 1 FROM rules))",
  restore:
    "INSERT INTO rules (id, name, type, matchers, application, created_at, updated_at, active, position) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
  remove: "DELETE FROM rules WHERE id = $1",
  update: "UPDATE rules SET name = $1, type = $2, matchers = $3, application = $4 WHERE id = $5",
  setActive: "UPDATE rules SET active = $1 WHERE id = $2",
  reorder:
    "UPDATE rules SET position = (SELECT key + 1 FROM json_each($1) WHERE json_each.value = rules.id) WHERE id IN (SELECT value FROM json_each($1))",
};

/** The engine's answer when no rule matches. */
export function noMatch(url: string): Decision {
  return { url, host: "", application: null, rule: null, reason: "no rule matches", matches: [] };
}

// As the select's ORDER BY: positioned rows first, by position, then the rest by id.
function ordered(rows: Rule[]): Rule[] {
  return [...rows].sort(
    (a, b) =>
      Number(a.position === null) - Number(b.position === null) || (a.position ?? 0) - (b.position ?? 0) || a.id - b.id,
  );
}

/**
 * Answers db_load, get_installed_apps, the rules statements (which change `rows`), the routing
 * commands (no rule matches; every matcher value is accepted as it is) and the handler commands
 * (Lark Gate is not the default; Firefox was). `overrides` replaces single commands (throw to fail).
 */
export function settingsSide(rows: Rule[] = [], overrides: Record<string, (args: Args) => unknown> = {}) {
  let nextId = Math.max(0, ...rows.map((r) => r.id)) + 1;
  let nextListener = 1;
  const find = (id: unknown) => rows.find((r) => r.id === id);
  const execute = (query: string, values: unknown[]): [number, number] => {
    switch (query) {
      case statements.insert: {
        const [name, type, matchers, application] = values as string[];
        const position = Math.max(0, ...rows.map((r) => r.position ?? 0)) + 1;
        rows.push({ ...row(nextId, name, [], application), type, matchers, position });
        return [1, nextId++];
      }
      case statements.restore: {
        const [id, name, type, matchers, application, created_at, updated_at, active, position] = values as never[];
        if (find(id)) throw "UNIQUE constraint failed: rules.id";
        rows.push({ id, name, type, matchers, application, created_at, updated_at, active, position });
        return [1, id];
      }
      case statements.remove: {
        const before = rows.length;
        rows.splice(0, rows.length, ...rows.filter((r) => r.id !== values[0]));
        return [before - rows.length, 0];
      }
      case statements.update: {
        const rule = find(values[4]);
        if (rule) Object.assign(rule, { name: values[0], type: values[1], matchers: values[2], application: values[3] });
        return [rule ? 1 : 0, 0];
      }
      case statements.setActive: {
        const rule = find(values[1]);
        if (rule) rule.active = values[0] as number;
        return [rule ? 1 : 0, 0];
      }
      case statements.reorder: {
        const ids = JSON.parse(values[0] as string) as number[];
        for (const rule of rows) if (ids.includes(rule.id)) rule.position = ids.indexOf(rule.id) + 1;
        return [ids.filter(find).length, 0];
      }
      default:
        throw `unexpected statement: ${query}`;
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
        if (args.query !== statements.selectAll) throw `unexpected statement: ${String(args.query)}`;
        return ordered(rows).map((r) => ({ ...r }));
      case "db_execute":
        return execute(String(args.query), args.values as unknown[]);
      case "route_decide":
        return noMatch(String(args.url));
      case "route_check_matcher":
        return args.value;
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
      default:
        throw `Command ${cmd} not found`;
    }
  };
}

// A native side whose rules table lives in memory, for the settings page.
import type { Rule } from "../rules";

type Args = Record<string, unknown>;

export const apps = [
  { id: "L0FwcGxpY2F0aW9ucy9TYWZhcmkuYXBw", name: "Safari", path: "/Applications/Safari.app" },
  { id: "L0FwcGxpY2F0aW9ucy9GaXJlZm94LmFwcA", name: "Firefox", path: "/Applications/Firefox.app" },
];

export function row(id: number, name: string, values: string[], application: string): Rule {
  return {
    id,
    name,
    type: "link",
    matchers: JSON.stringify(values.map((value) => ({ type: "domain", value }))),
    application,
    created_at: "2024-01-01 00:00:00",
    updated_at: "2024-01-01 00:00:00",
    active: 1,
  };
}

/**
 * Answers db_load, get_installed_apps and the rules statements from `rows`, which the insert and
 * delete statements change. `overrides` replaces single commands (throw to fail).
 */
export function settingsSide(rows: Rule[] = [], overrides: Record<string, (args: Args) => unknown> = {}) {
  let nextId = Math.max(0, ...rows.map((r) => r.id)) + 1;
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
        return rows.map((r) => ({ ...r }));
      case "db_execute": {
        const values = args.values as unknown[];
        if (String(args.query).startsWith("INSERT")) {
          const [name, type, matchers, application] = values as string[];
          rows.push({ ...row(nextId, name, [], application), type, matchers });
          return [1, nextId++];
        }
        const before = rows.length;
        rows.splice(0, rows.length, ...rows.filter((r) => r.id !== values[0]));
        return [before - rows.length, 0];
      }
      case "log_write":
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  };
}

import { invoke } from "@/lib/bridge";
import type { Database, ExecuteResult } from "@/lib/database";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";
import {
  type Combination,
  type Decision,
  type Matcher,
  type ModifierKey,
  modifierKeys,
  type Origin,
  type RuleConditions,
  type RuleMatch,
} from "@/lib/decision";
import { rewriteOperations } from "./rewrites";

// The engine's contract lives with the other native commands; the pages keep reaching it here.
export { modifierKeys };
export type { Combination, Decision, Matcher, ModifierKey, Origin, RuleConditions, RuleMatch };

/** The kinds of matcher the routing engine understands. */
export const matcherKinds = ["domain", "host", "prefix", "regex"] as const;
export type MatcherKind = (typeof matcherKinds)[number];

/** A row of the rules table; `matchers` is the stored JSON text. */
export interface Rule {
  id: number;
  name: string;
  type: string;
  matchers: string;
  application: string;
  created_at: string;
  updated_at: string;
  active: number;
  /** Null for rows another client wrote; those sort after the positioned ones. */
  position: number | null;
  /** The stored JSON text of its conditions; null (or absent) for none. */
  conditions?: string | null;
  combination?: string;
  parsedMatchers?: Matcher[];
  /** Null for none; undefined when the stored text cannot be read (the engine skips the rule). */
  parsedConditions?: RuleConditions | null;
}

export interface NewRule {
  name: string;
  type: "file" | "link";
  matchers: Matcher[];
  application: string;
  /** None when absent or empty. */
  conditions?: RuleConditions | null;
  /** "any" when absent. */
  combination?: Combination;
}

/** An outcome the caller shows as it is: the engine's answer, or its refusal text. */
export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

// The native side caches prepared statements by text, so these must not vary.
const order = "ORDER BY position IS NULL, position, id";
// $1 is a LIKE pattern (see filterPattern), or empty for every rule. Matchers another client
// damaged count as none, rather than failing the whole list.
const filtered =
  "($1 = '' OR name LIKE $1 ESCAPE '\\' OR application LIKE $1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM json_tree(CASE WHEN json_valid(matchers) THEN matchers ELSE '[]' END) WHERE key = 'value' AND atom LIKE $1 ESCAPE '\\'))";
// The positioned rows, then those without a position: each part walks the position index in its
// order, so a page far down the list skips index entries instead of sorting the whole table.
const columns =
  "id, name, type, matchers, application, created_at, updated_at, active, position, conditions, combination";
const selectPage = `SELECT ${columns} FROM (SELECT * FROM (SELECT *, 0 AS part FROM rules WHERE position IS NOT NULL AND ${filtered} ORDER BY position, id LIMIT $2 OFFSET $3) UNION ALL SELECT * FROM (SELECT *, 1 AS part FROM rules WHERE position IS NULL AND ${filtered} ORDER BY id LIMIT $2 OFFSET max(0, $3 - (SELECT count(*) FROM rules WHERE position IS NOT NULL AND ${filtered})))) ORDER BY part, position, id LIMIT $2`;
const selectSummary = `SELECT (SELECT count(*) FROM rules) AS total, (SELECT count(*) FROM rules WHERE ${filtered}) AS shown, EXISTS (SELECT 1 FROM rules WHERE type <> 'link') AS other_types`;
const insert =
  "INSERT INTO rules (name, type, matchers, application, conditions, combination, position) VALUES ($1, $2, $3, $4, $5, $6, (SELECT COALESCE(MAX(position), 0) + 1 FROM rules))";
const restore =
  "INSERT INTO rules (id, name, type, matchers, application, created_at, updated_at, active, position, conditions, combination) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
const remove = "DELETE FROM rules WHERE id = $1";
const update =
  "UPDATE rules SET name = $1, type = $2, matchers = $3, application = $4, conditions = $5, combination = $6 WHERE id = $7";
const setActive = "UPDATE rules SET active = $1 WHERE id = $2";
// A move hands the positions of the rows between the two places round among them, so it writes
// only those rows. That needs each row's own position: rows another client stored without one
// (or with a shared one) are numbered in their current order first, once.
const numberAll = `UPDATE rules SET position = ordered.n FROM (SELECT id, row_number() OVER (${order}) AS n FROM rules) AS ordered WHERE rules.id = ordered.id AND rules.position IS NOT ordered.n AND (SELECT count(DISTINCT position) FROM rules) <> (SELECT count(*) FROM rules)`;
// $1 moves to the place of $2: the rows from there to $1's old place move up or down by one.
const move = `WITH ordered AS MATERIALIZED (SELECT id, position, row_number() OVER (${order}) AS n FROM rules), ends AS (SELECT (SELECT n FROM ordered WHERE id = $1) AS a, (SELECT n FROM ordered WHERE id = $2) AS b), span AS MATERIALIZED (SELECT ordered.id, ordered.position, ordered.n, CASE WHEN ordered.id = $1 THEN ends.b WHEN ends.a < ends.b THEN ordered.n - 1 ELSE ordered.n + 1 END AS m FROM ordered, ends WHERE ordered.n BETWEEN min(ends.a, ends.b) AND max(ends.a, ends.b)) UPDATE rules SET position = moved.position FROM (SELECT span.id, target.position FROM span JOIN span AS target ON target.n = span.m) AS moved WHERE rules.id = moved.id`;

/** The statements the rules operations send, by name. */
export const statements = { selectPage, selectSummary, insert, restore, remove, update, setActive, numberAll, move };

/**
 * The LIKE pattern for what the user typed into the filter: the text anywhere, blanks around it
 * ignored, its own %, _ and \ taken literally; empty for no filter.
 */
export function filterPattern(text: string): string {
  const needle = text.trim();
  return needle ? `%${needle.replace(/[\\%_]/g, "\\$&")}%` : "";
}

/** How many rules there are, how many the filter keeps, and whether any is for files. */
export interface RulesSummary {
  total: number;
  shown: number;
  otherTypes: boolean;
}

export const noRules: RulesSummary = { total: 0, shown: 0, otherTypes: false };

// Rebuilt member by member so the stored text is always {"type":…,"value":…}, whatever the caller
// built or added.
function matchersText(matchers: Matcher[]): string {
  return JSON.stringify(matchers.map((m) => ({ type: m.type, value: m.value })));
}

const isModifier = (key: unknown): key is ModifierKey => (modifierKeys as readonly unknown[]).includes(key);

/**
 * The text to store for a rule's conditions, rebuilt member by member; null when it has none, so
 * the row reads as one without conditions to any client.
 */
export function conditionsText(conditions: RuleConditions | null | undefined): string | null {
  const out: RuleConditions = {};
  const source = conditions?.source;
  if (source && source.apps.length > 0) out.source = { not: !!source.not, apps: source.apps.map(String) };
  const keys = modifierKeys.filter((key) => conditions?.modifiers?.includes(key));
  if (keys.length > 0) out.modifiers = keys;
  return out.source || out.modifiers ? JSON.stringify(out) : null;
}

/**
 * The conditions as stored; null for none. Throws for text the engine would not read either
 * (it skips such a rule), so the page does not show or save a rule as something it is not.
 */
export function parseConditions(text: string | null | undefined): RuleConditions | null {
  if (text === null || text === undefined) return null;
  const parsed: unknown = JSON.parse(text);
  if (parsed === null) return null;
  if (typeof parsed !== "object" || Array.isArray(parsed))
    throw new TypeError("the conditions are not an object: " + text);
  const { source, modifiers, ...rest } = parsed as Record<string, unknown>;
  if (Object.keys(rest).length > 0) throw new TypeError("unknown conditions: " + Object.keys(rest).join(", "));
  const out: RuleConditions = {};
  if (source !== undefined && source !== null) {
    const { not = false, apps } = source as { not?: unknown; apps?: unknown };
    if (
      typeof not !== "boolean" ||
      !Array.isArray(apps) ||
      apps.length === 0 ||
      !apps.every((a) => typeof a === "string" && a !== "")
    )
      throw new TypeError("the source condition is damaged: " + JSON.stringify(source));
    out.source = { not, apps: apps as string[] };
  }
  if (modifiers !== undefined) {
    if (
      !Array.isArray(modifiers) ||
      !modifiers.every((key) => typeof key === "string" && isModifier(key.toLowerCase()))
    )
      throw new TypeError("the held keys are damaged: " + JSON.stringify(modifiers));
    const held = modifiers.map((key: string) => key.toLowerCase());
    if (held.length > 0) out.modifiers = modifierKeys.filter((key) => held.includes(key));
  }
  return out.source || out.modifiers ? out : null;
}

const keyNames: Record<ModifierKey, string> = { shift: "Shift", ctrl: "Ctrl", alt: "Alt", super: "Super" };

/** "Shift+Ctrl", as people name held keys. */
export function keysText(keys: readonly ModifierKey[]): string {
  return modifierKeys
    .filter((key) => keys.includes(key))
    .map((key) => keyNames[key])
    .join("+");
}

/**
 * The short account of a rule's conditions the Rules tab shows, e.g. "from Slack or xterm",
 * "not from Slack", "holding Shift"; `name` gives an application's name for its id, when known.
 */
export function conditionsSummary(conditions: RuleConditions, name: (app: string) => string = (app) => app): string[] {
  const parts: string[] = [];
  if (conditions.source)
    parts.push(`${conditions.source.not ? "not from" : "from"} ${conditions.source.apps.map(name).join(" or ")}`);
  if (conditions.modifiers?.length) parts.push(`holding ${keysText(conditions.modifiers)}`);
  return parts;
}

function parseMatchers(text: string): Matcher[] {
  const parsed: unknown = JSON.parse(text);
  if (!Array.isArray(parsed)) throw new TypeError("the matchers are not a list: " + text);
  return parsed as Matcher[];
}

// The log record names the host, as it did when matching ran in SQL; text that is no URL is
// named as it came.
function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// Without `all` the engine stops at the winner, which is all a drop needs.
function route(url: string, all: boolean, origin?: Origin): Promise<Decision> {
  return invoke("route_decide", { url, ...(all ? { all } : {}), ...(origin ? { origin } : {}) });
}

// A write that did not happen is logged and its reason handed back for the person to read.
async function written(what: string, write: () => Promise<ExecuteResult>): Promise<Checked<ExecuteResult>> {
  try {
    return { ok: true, value: await write() };
  } catch (error) {
    Logger.error(`Error while ${what}`, error);
    return { ok: false, error: errorText(error) };
  }
}

export type RulesRepository = ReturnType<typeof createRulesDB>;

/**
 * The rules operations over one database, and the routing engine's answers about them. None of
 * them rejects: a failed read turns into the operation's fallback value, a failed write into its
 * refusal text, which the pages show.
 */
export function createRulesDB(db: Database) {
  return {
    ...rewriteOperations(db),
    /**
     * At most `limit` rules from `offset` on, in the user's order, of those the filter pattern
     * keeps (see filterPattern), each with its matchers parsed.
     */
    async getRulesPage(pattern: string, offset: number, limit: number): Promise<Rule[]> {
      let rows: Rule[];
      try {
        rows = await db.select<Rule[]>(selectPage, [pattern, limit, offset]);
      } catch (error) {
        Logger.error("Error while reading the rules", error);
        return [];
      }
      // One damaged row (written by another client) must not hide the others.
      return rows.map((row) => {
        let parsedMatchers: Matcher[] = [];
        let parsedConditions: RuleConditions | null | undefined;
        try {
          parsedMatchers = parseMatchers(row.matchers);
        } catch (error) {
          Logger.error("Error while reading the matchers of rule " + row.id, error);
        }
        try {
          parsedConditions = parseConditions(row.conditions);
        } catch (error) {
          Logger.error("Error while reading the conditions of rule " + row.id, error);
        }
        return { ...row, parsedMatchers, parsedConditions };
      });
    },

    async getRulesSummary(pattern: string): Promise<RulesSummary> {
      try {
        const [row] = await db.select<{ total: number; shown: number; other_types: number }[]>(selectSummary, [
          pattern,
        ]);
        return { total: row.total, shown: row.shown, otherTypes: row.other_types !== 0 };
      } catch (error) {
        Logger.error("Error while counting the rules", error);
        return noRules;
      }
    },

    /** Every rule matching the link, in the user's order, winner first. */
    async getMatchingRules(url: string): Promise<RuleMatch[]> {
      Logger.info("Get Matching Rules with URL " + hostOf(url));
      try {
        return (await route(url, true)).matches;
      } catch (error) {
        Logger.error("Error while fetching matching rules", error);
        return [];
      }
    },

    /** The engine's decision for a dropped link; null when it could not decide. */
    async decide(url: string, origin?: Origin): Promise<Decision | null> {
      Logger.info("Get Matching Rules with URL " + hostOf(url));
      try {
        return await route(url, false, origin);
      } catch (error) {
        Logger.error("Error while fetching matching rules", error);
        return null;
      }
    },

    /**
     * The full decision for a link the user is only testing (as if it came from `origin`, when
     * given), or the engine's refusal text. Nothing is logged: it runs as the user types.
     */
    async explain(url: string, origin?: Origin): Promise<Checked<Decision>> {
      try {
        return { ok: true, value: await route(url, true, origin) };
      } catch (error) {
        return { ok: false, error: errorText(error) };
      }
    },

    /** The value to store for a matcher, normalised by the engine, or why it refuses it. */
    async checkMatcher(matcher: Matcher): Promise<Checked<string>> {
      try {
        return { ok: true, value: await invoke("route_check_matcher", { type: matcher.type, value: matcher.value }) };
      } catch (error) {
        return { ok: false, error: errorText(error) };
      }
    },

    async insertRule(rule: NewRule): Promise<Checked<ExecuteResult>> {
      return written("saving the data", () =>
        db.execute(insert, [
          rule.name,
          rule.type,
          matchersText(rule.matchers),
          rule.application,
          conditionsText(rule.conditions),
          rule.combination ?? "any",
        ]),
      );
    },

    /** Puts a deleted row back as it was: same id, same place in the order. */
    async restoreRule(rule: Rule): Promise<Checked<ExecuteResult>> {
      return written("restoring the rule", () =>
        db.execute(restore, [
          rule.id,
          rule.name,
          rule.type,
          rule.matchers,
          rule.application,
          rule.created_at,
          rule.updated_at,
          rule.active,
          rule.position,
          rule.conditions ?? null,
          rule.combination ?? "any",
        ]),
      );
    },

    async deleteRule(id: number): Promise<Checked<ExecuteResult>> {
      return written("deleting the rule", () => db.execute(remove, [id]));
    },

    async updateRule(id: number, rule: NewRule): Promise<Checked<ExecuteResult>> {
      return written("updating the rule", () =>
        db.execute(update, [
          rule.name,
          rule.type,
          matchersText(rule.matchers),
          rule.application,
          conditionsText(rule.conditions),
          rule.combination ?? "any",
          id,
        ]),
      );
    },

    async toggleRuleActive(id: number, active: boolean): Promise<Checked<ExecuteResult>> {
      return written("switching the rule", () => db.execute(setActive, [active ? 1 : 0, id]));
    },

    /** Puts rule `id` in the place of rule `to`, moving the rules between by one. */
    async moveRule(id: number, to: number): Promise<Checked<ExecuteResult>> {
      return written("reordering the rules", async () => {
        await db.execute(numberAll, []);
        return db.execute(move, [id, to]);
      });
    },
  };
}

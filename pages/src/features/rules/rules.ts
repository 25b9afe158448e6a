import { invoke } from "@/lib/bridge";
import type { Database, ExecuteResult } from "@/lib/database";
import { Logger } from "@/lib/logger";

/** The kinds of matcher the routing engine understands. */
export const matcherKinds = ["domain", "host", "prefix", "regex"] as const;
export type MatcherKind = (typeof matcherKinds)[number];

/** One condition of a rule. Rows written elsewhere may carry kinds this page does not know. */
export interface Matcher {
  type: string;
  value: string;
}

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
  parsedMatchers?: Matcher[];
}

export interface NewRule {
  name: string;
  type: "file" | "link";
  matchers: Matcher[];
  application: string;
}

/** A rule that matches a link, as the routing engine explains it. */
export interface RuleMatch {
  id: number;
  name: string;
  application: string;
  position: number | null;
  matcher: Matcher;
  reason: string;
}

/** What the routing engine decides for one link. */
export interface Decision {
  /** The link as a browser reads it (WHATWG URL serialisation): the one that is opened. */
  url: string;
  /** The link as it arrived. */
  given?: string;
  host: string;
  /** Null: the system's default handler opens the link. */
  application: string | null;
  rule: RuleMatch | null;
  reason: string;
  /** With `all`, every matching rule in the user's order, winner first; else the winner alone. */
  matches: RuleMatch[];
}

/** An outcome the caller shows as it is: the engine's answer, or its refusal text. */
export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

// The native side caches prepared statements by text, so these must not vary.
const selectAll = "SELECT * from rules ORDER BY position IS NULL, position, id";
const insert =
  "INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, $2, $3, $4, (SELECT COALESCE(MAX(position), 0) + 1 FROM rules))";
const restore =
  "INSERT INTO rules (id, name, type, matchers, application, created_at, updated_at, active, position) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
const remove = "DELETE FROM rules WHERE id = $1";
const update = "UPDATE rules SET name = $1, type = $2, matchers = $3, application = $4 WHERE id = $5";
const setActive = "UPDATE rules SET active = $1 WHERE id = $2";
const reorder =
  "UPDATE rules SET position = (SELECT key + 1 FROM json_each($1) WHERE json_each.value = rules.id) WHERE id IN (SELECT value FROM json_each($1))";

// Rebuilt member by member so the stored text is always {"type":…,"value":…}, whatever the caller
// built or added.
function matchersText(matchers: Matcher[]): string {
  return JSON.stringify(matchers.map((m) => ({ type: m.type, value: m.value })));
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

/** The native refusal as the user should read it. */
function refusalText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : JSON.stringify(error);
}

// Without `all` the engine stops at the winner, which is all a drop needs.
function route(url: string, all: boolean): Promise<Decision> {
  return invoke("route_decide", all ? { url, all } : { url });
}

// A write that did not happen is logged and its reason handed back for the person to read.
async function written(what: string, write: () => Promise<ExecuteResult>): Promise<Checked<ExecuteResult>> {
  try {
    return { ok: true, value: await write() };
  } catch (error) {
    Logger.error(`Error while ${what}`, error);
    return { ok: false, error: refusalText(error) };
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
    async getAllRules(): Promise<Rule[]> {
      let rows: Rule[];
      try {
        rows = await db.select<Rule[]>(selectAll, []);
      } catch {
        return [];
      }
      // One damaged row (written by another client) must not hide the others.
      return rows.map((row) => {
        try {
          return { ...row, parsedMatchers: parseMatchers(row.matchers) };
        } catch (error) {
          Logger.error("Error while reading the matchers of rule " + row.id, error);
          return { ...row, parsedMatchers: [] };
        }
      });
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
    async decide(url: string): Promise<Decision | null> {
      Logger.info("Get Matching Rules with URL " + hostOf(url));
      try {
        return await route(url, false);
      } catch (error) {
        Logger.error("Error while fetching matching rules", error);
        return null;
      }
    },

    /**
     * The full decision for a link the user is only testing, or the engine's refusal text.
     * Nothing is logged: it runs as the user types.
     */
    async explain(url: string): Promise<Checked<Decision>> {
      try {
        return { ok: true, value: await route(url, true) };
      } catch (error) {
        return { ok: false, error: refusalText(error) };
      }
    },

    /** The value to store for a matcher, normalised by the engine, or why it refuses it. */
    async checkMatcher(matcher: Matcher): Promise<Checked<string>> {
      try {
        return { ok: true, value: await invoke("route_check_matcher", { type: matcher.type, value: matcher.value }) };
      } catch (error) {
        return { ok: false, error: refusalText(error) };
      }
    },

    async insertRule(rule: NewRule): Promise<Checked<ExecuteResult>> {
      return written("saving the data", () =>
        db.execute(insert, [rule.name, rule.type, matchersText(rule.matchers), rule.application]),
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
        ]),
      );
    },

    async deleteRule(id: number): Promise<Checked<ExecuteResult>> {
      return written("deleting the rule", () => db.execute(remove, [id]));
    },

    async updateRule(id: number, rule: NewRule): Promise<Checked<ExecuteResult>> {
      return written("updating the rule", () =>
        db.execute(update, [rule.name, rule.type, matchersText(rule.matchers), rule.application, id]),
      );
    },

    async toggleRuleActive(id: number, active: boolean): Promise<Checked<ExecuteResult>> {
      return written("switching the rule", () => db.execute(setActive, [active ? 1 : 0, id]));
    },

    /** Numbers the rules 1, 2, … in the order given. */
    async reorderRules(ids: number[]): Promise<Checked<ExecuteResult>> {
      return written("reordering the rules", () => db.execute(reorder, [JSON.stringify(ids)]));
    },
  };
}

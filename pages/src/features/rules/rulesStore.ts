// Every statement the pages send to the rules database (rules, rewrites, what the picker learnt),
// each with bound values only, and the typed operations that send them.
import { invoke } from "@/lib/bridge";
import type { SqlValue } from "@/lib/commands";
import type { Database, ExecuteResult } from "@/lib/database";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";
import type { NewRewrite, Rewrite } from "./rewrites";
import {
  type Checked,
  conditionsText,
  type Decision,
  type Matcher,
  type NewRule,
  noRules,
  type Origin,
  parseConditions,
  type Rule,
  type RuleConditions,
  type RuleMatch,
  type RulesSummary,
} from "./rules";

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

const rewriteSelect = `SELECT id, name, pattern, replacement, active, position FROM rewrites ${order}`;
const rewriteInsert =
  "INSERT INTO rewrites (name, pattern, replacement, position) VALUES ($1, $2, $3, (SELECT COALESCE(MAX(position), 0) + 1 FROM rewrites))";
const rewriteUpdate = "UPDATE rewrites SET name = $1, pattern = $2, replacement = $3 WHERE id = $4";
const rewriteSetActive = "UPDATE rewrites SET active = $1 WHERE id = $2";
const rewriteRemove = "DELETE FROM rewrites WHERE id = $1";
// Rows another client left without a place of their own are numbered in their order first, so a
// swap of two places moves exactly those two.
const rewriteNumberAll = `UPDATE rewrites SET position = ordered.n FROM (SELECT id, row_number() OVER (${order}) AS n FROM rewrites) AS ordered WHERE rewrites.id = ordered.id AND rewrites.position IS NOT ordered.n`;
const rewriteSwap =
  "WITH swapped AS MATERIALIZED (SELECT a.id AS id, b.position AS position FROM rewrites AS a JOIN rewrites AS b ON (a.id = $1 AND b.id = $2) OR (a.id = $2 AND b.id = $1)) UPDATE rewrites SET position = swapped.position FROM swapped WHERE rewrites.id = swapped.id";

export const rewriteStatements = {
  select: rewriteSelect,
  insert: rewriteInsert,
  update: rewriteUpdate,
  setActive: rewriteSetActive,
  remove: rewriteRemove,
  numberAll: rewriteNumberAll,
  swap: rewriteSwap,
};

// What the picker learnt, one row per application.
const choicesSelect = "SELECT application, uses, score, scored_at, pinned_at, hidden FROM picker_choices";
const choiceUpsert =
  "INSERT INTO picker_choices (application, uses, score, scored_at, pinned_at, hidden) VALUES ($1, $2, $3, $4, $5, $6) " +
  "ON CONFLICT(application) DO UPDATE SET uses = excluded.uses, score = excluded.score, " +
  "scored_at = excluded.scored_at, pinned_at = excluded.pinned_at, hidden = excluded.hidden";

export const choiceStatements = { select: choicesSelect, upsert: choiceUpsert };

/** A row of picker_choices as written; `hidden` is 0 or 1. */
export interface ChoiceRow {
  application: string;
  uses: number;
  score: number;
  scored_at: number;
  pinned_at: number | null;
  hidden: number;
}

/** The stored rows as they are (another client may have written anything); rejects as the bridge did. */
export function selectChoiceRows(db: Database): Promise<Record<string, unknown>[]> {
  return db.select<Record<string, unknown>[]>(choicesSelect);
}

/** Writes one application's row, whether or not it had one; rejects as the bridge did. */
export function upsertChoice(db: Database, row: ChoiceRow): Promise<ExecuteResult> {
  return db.execute(choiceUpsert, [row.application, row.uses, row.score, row.scored_at, row.pinned_at, row.hidden]);
}

// Rebuilt member by member so the stored text is always {"type":…,"value":…}, whatever the caller
// built or added.
function matchersText(matchers: Matcher[]): string {
  return JSON.stringify(matchers.map((m) => ({ type: m.type, value: m.value })));
}

// A rule's columns as the insert and the update bind them, in that order.
function ruleValues(rule: NewRule): SqlValue[] {
  return [
    rule.name,
    rule.type,
    matchersText(rule.matchers),
    rule.application,
    conditionsText(rule.conditions),
    rule.combination ?? "any",
  ];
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
      return written("saving the data", () => db.execute(insert, ruleValues(rule)));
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
      return written("updating the rule", () => db.execute(update, [...ruleValues(rule), id]));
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

/** The rewrites operations over the rules database; none rejects (see createRulesDB). */
function rewriteOperations(db: Database) {
  return {
    /** Every rewrite in the user's order, switched off ones too. */
    async getRewrites(): Promise<Checked<Rewrite[]>> {
      try {
        return { ok: true, value: await db.select<Rewrite[]>(rewriteSelect, []) };
      } catch (error) {
        Logger.error("Error while reading the rewrites", error);
        return { ok: false, error: errorText(error) };
      }
    },

    /** The rewrite as the engine will run it, or why it refuses it. */
    async checkRewrite(rewrite: NewRewrite): Promise<Checked<NewRewrite>> {
      try {
        return { ok: true, value: await invoke("route_check_rewrite", { ...rewrite }) };
      } catch (error) {
        return { ok: false, error: errorText(error) };
      }
    },

    async insertRewrite(r: NewRewrite): Promise<Checked<ExecuteResult>> {
      return written("saving the rewrite", () => db.execute(rewriteInsert, [r.name, r.pattern, r.replacement]));
    },

    async updateRewrite(id: number, r: NewRewrite): Promise<Checked<ExecuteResult>> {
      return written("updating the rewrite", () => db.execute(rewriteUpdate, [r.name, r.pattern, r.replacement, id]));
    },

    async toggleRewrite(id: number, active: boolean): Promise<Checked<ExecuteResult>> {
      return written("switching the rewrite", () => db.execute(rewriteSetActive, [active ? 1 : 0, id]));
    },

    async deleteRewrite(id: number): Promise<Checked<ExecuteResult>> {
      return written("deleting the rewrite", () => db.execute(rewriteRemove, [id]));
    },

    /** Swaps the places of two rewrites (a move up or down by one). */
    async swapRewrites(a: number, b: number): Promise<Checked<ExecuteResult>> {
      return written("reordering the rewrites", async () => {
        await db.execute(rewriteNumberAll, []);
        return db.execute(rewriteSwap, [a, b]);
      });
    },
  };
}

import type { Database, ExecuteResult } from "./database";
import { Logger } from "./Logger";

/** One condition of a rule; the application only writes type "domain". */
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
  parsedMatchers?: Matcher[];
}

export interface NewRule {
  name: string;
  type: "file" | "link";
  matchers: Matcher[];
  application: string;
}

// The native side caches prepared statements by text, so these must not vary.
const selectAll = "SELECT * from rules";
const selectMatching =
  "SELECT * from rules WHERE EXISTS (SELECT 1 FROM json_each(matchers) WHERE json_each.value LIKE ?)";
const insert = "INSERT INTO rules (name, type, matchers, application) VALUES ($1, $2, $3, $4)";
const remove = "DELETE FROM rules WHERE id = $1";
const update = "UPDATE rules SET name = $1, type = $2, matchers = $3, application = $4 WHERE id = $5";
const setActive = "UPDATE rules SET active = $1 WHERE id = $2";

// Rebuilt member by member so the stored text is always {"type":…,"value":…}, whatever the caller
// built or added.
function matchersText(matchers: Matcher[]): string {
  return JSON.stringify(matchers.map((m) => ({ type: m.type, value: m.value })));
}

export type RulesRepository = ReturnType<typeof createRulesDB>;

/**
 * The rules operations over one database. None of them rejects: a failure turns into the
 * operation's fallback value (the pages show that instead of an error).
 */
export function createRulesDB(db: Database) {
  return {
    async getAllRules(): Promise<Rule[]> {
      try {
        const rows = await db.select<Rule[]>(selectAll, []);
        return rows.map((row) => ({ ...row, parsedMatchers: JSON.parse(row.matchers) as Matcher[] }));
      } catch {
        return [];
      }
    },

    async getMatchingRules(host: string): Promise<Rule[]> {
      Logger.info("Get Matching Rules with URL " + host);
      try {
        return await db.select<Rule[]>(selectMatching, ["%" + host + "%"]);
      } catch (error) {
        Logger.error("Error while fetching matching rules", error);
        return [];
      }
    },

    async insertRule(rule: NewRule): Promise<ExecuteResult | null> {
      try {
        return await db.execute(insert, [rule.name, rule.type, matchersText(rule.matchers), rule.application]);
      } catch (error) {
        Logger.error("Error while saving the data", error);
        return null;
      }
    },

    async deleteRule(id: number): Promise<ExecuteResult | []> {
      try {
        return await db.execute(remove, [id]);
      } catch {
        return [];
      }
    },

    async updateRule(id: number, rule: NewRule): Promise<ExecuteResult | []> {
      try {
        return await db.execute(update, [rule.name, rule.type, matchersText(rule.matchers), rule.application, id]);
      } catch {
        return [];
      }
    },

    async toggleRuleActive(id: number, active: boolean): Promise<ExecuteResult | []> {
      try {
        return await db.execute(setActive, [active ? 1 : 0, id]);
      } catch {
        return [];
      }
    },
  };
}

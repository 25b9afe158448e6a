// The rules operations over the one rules database, shared by every page (built into the RulesDB
// chunk). Importing it opens nothing: the database opens on first use, or when an entry asks.
import { Database } from "@/lib/database";
import { createRulesDB, type RulesRepository } from "./rulesStore";

let opened: RulesRepository | undefined;
let opening: Promise<RulesRepository> | undefined;

/**
 * Opens the rules database once; every later call gets that same repository. A failed opening
 * rejects, now and later, with the bridge's error as it is: the page cannot work without it.
 */
export function openRulesDB(): Promise<RulesRepository> {
  return (opening ??= Database.load("sqlite:lark-gate.db").then((database) => (opened = createRulesDB(database))));
}

/**
 * The repository's operation `name` on the shared database. Once open, its statement goes out in
 * the same turn as the call, as it would on the repository itself.
 */
function shared<K extends keyof RulesRepository>(name: K): RulesRepository[K] {
  type Operation = (...args: unknown[]) => Promise<unknown>;
  const run = (rules: RulesRepository, args: unknown[]) => (rules[name] as Operation)(...args);
  const operation: Operation = (...args) =>
    opened ? run(opened, args) : openRulesDB().then((rules) => run(rules, args));
  return operation as RulesRepository[K];
}

export const getRulesPage = shared("getRulesPage");
export const getRulesSummary = shared("getRulesSummary");
export const getMatchingRules = shared("getMatchingRules");
export const decide = shared("decide");
export const explain = shared("explain");
export const checkMatcher = shared("checkMatcher");
export const insertRule = shared("insertRule");
export const restoreRule = shared("restoreRule");
export const deleteRule = shared("deleteRule");
export const updateRule = shared("updateRule");
export const toggleRuleActive = shared("toggleRuleActive");
export const moveRule = shared("moveRule");
export const getRewrites = shared("getRewrites");
export const checkRewrite = shared("checkRewrite");
export const insertRewrite = shared("insertRewrite");
export const updateRewrite = shared("updateRewrite");
export const toggleRewrite = shared("toggleRewrite");
export const deleteRewrite = shared("deleteRewrite");
export const swapRewrites = shared("swapRewrites");

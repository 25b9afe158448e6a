// What the other features and the entries use of the rules: the operations on the shared rules
// database and the rule shapes.
export {
  checkMatcher,
  checkRewrite,
  decide,
  deleteRewrite,
  deleteRule,
  explain,
  getMatchingRules,
  getRewrites,
  getRulesPage,
  getRulesSummary,
  insertRewrite,
  insertRule,
  moveRule,
  openRulesDB,
  restoreRule,
  swapRewrites,
  toggleRewrite,
  toggleRuleActive,
  updateRewrite,
  updateRule,
} from "./RulesDB";
// What the picker learnt lives in the same database; the picker opens its own handle to it.
export { type ChoiceRow, selectChoiceRows, upsertChoice } from "./rulesStore";
export { conditionsSummary, filterPattern, keysText, matcherKinds, modifierKeys, noRules } from "./rules";
export type {
  Checked,
  Combination,
  Decision,
  Matcher,
  MatcherKind,
  ModifierKey,
  NewRule,
  Origin,
  Rule,
  RuleConditions,
  RulesSummary,
} from "./rules";
export type { NewRewrite, Rewrite } from "./rewrites";

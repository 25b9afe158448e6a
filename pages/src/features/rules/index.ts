// What the other features and the entries use of the rules: the repository and the rule shapes.
export { openRulesDB, RulesDB } from "./RulesDB";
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

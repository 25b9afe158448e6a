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

// What route_decide takes and answers, and the rule shapes inside it: the contract with the
// routing engine, shared by the command list and the pages.

/** One condition of a rule. Rows written elsewhere may carry kinds this page does not know. */
export interface Matcher {
  type: string;
  value: string;
}

/** The keys a rule can ask to be held, as stored and as the engine names them. */
export const modifierKeys = ["shift", "ctrl", "alt", "super"] as const;
export type ModifierKey = (typeof modifierKeys)[number];

/** How a rule's matchers on the link combine: "any" is what every older rule means. */
export type Combination = "any" | "all";

/**
 * What a rule asks of where a link came from, besides its matchers: the source application is
 * (or with `not`, is not) one of `apps` (desktop ids such as "slack.desktop", or application ids
 * compared without case), and every key of `modifiers` is held.
 */
export interface RuleConditions {
  source?: { not: boolean; apps: string[] } | null;
  modifiers?: ModifierKey[];
}

/** Where a link came from, as route_decide takes it ("as if from …") and answers it. */
export interface Origin {
  source?: {
    desktopId?: string;
    name?: string;
    appId?: string;
    how?: string;
    certainty?: "sure" | "likely" | "unknown";
  } | null;
  /** Null or missing: nobody could tell; an empty list: no key held. */
  modifiers?: ModifierKey[] | null;
}

/** A rule that matches a link, as the routing engine explains it. */
export interface RuleMatch {
  id: number;
  name: string;
  application: string;
  position: number | null;
  /** The first matcher that matched; null for a rule of conditions alone. */
  matcher: Matcher | null;
  reason: string;
  combination?: Combination;
  conditions?: RuleConditions | null;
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
  /** Each redirect wrapper taken off the link, outermost first. */
  unwrapped?: { by: string; url: string }[];
  /** Why a wrapped link was kept as given, when it was. */
  unwrapStopped?: string | null;
  /** The tracking parameters taken out, by name, and the link without them; null when none were. */
  cleaned?: { removed: string[]; url: string } | null;
  /** Each rewrite that changed the link, in order. */
  rewritten?: { by: string; url: string }[];
  /** Why the rewrites were given up (the link goes on as it was before them), when they were. */
  rewriteStopped?: string | null;
  /** Each link a short link's redirects led to. */
  expanded?: string[];
  /** Why a short link was kept as it was, when it was. */
  expandStopped?: string | null;
  /** Where the link came from, as the decision saw it. */
  origin?: Origin;
}

// What the other features use of the routing: routing one link, and where a link goes when no
// rule decides.
export { dropOrigin, fallbackTarget, noRuleTarget, type NoRuleTarget, type Outcome, routeLink } from "./route";

// Small values and helpers the tests share.
import type { Rule } from "@/features/rules/rules";

/** Lets queued promise reactions and timers run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A stored rule of domain matchers, positioned by its id unless told otherwise. */
export function row(id: number, name: string, values: string[], application: string, extra: Partial<Rule> = {}): Rule {
  return {
    id,
    name,
    type: "link",
    matchers: JSON.stringify(values.map((value) => ({ type: "domain", value }))),
    application,
    created_at: "2024-01-01 00:00:00",
    updated_at: "2024-01-01 00:00:00",
    active: 1,
    position: id,
    ...extra,
  };
}

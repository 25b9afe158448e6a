/** A find-and-replace on a link, as the rewrites table holds it. */
export interface Rewrite {
  id: number;
  name: string;
  /** An ICU regular expression, found anywhere in the link. */
  pattern: string;
  /** What each match becomes; `$1` is the first group. */
  replacement: string;
  active: number;
  position: number | null;
}

export type NewRewrite = Pick<Rewrite, "name" | "pattern" | "replacement">;

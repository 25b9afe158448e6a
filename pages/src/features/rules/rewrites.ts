import { invoke } from "@/lib/bridge";
import type { Database, ExecuteResult } from "@/lib/database";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";
import type { Checked } from "./rules";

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

// Fixed texts: the native side caches prepared statements by text.
const order = "ORDER BY position IS NULL, position, id";
const select = `SELECT id, name, pattern, replacement, active, position FROM rewrites ${order}`;
const insert =
  "INSERT INTO rewrites (name, pattern, replacement, position) VALUES ($1, $2, $3, (SELECT COALESCE(MAX(position), 0) + 1 FROM rewrites))";
const update = "UPDATE rewrites SET name = $1, pattern = $2, replacement = $3 WHERE id = $4";
const setActive = "UPDATE rewrites SET active = $1 WHERE id = $2";
const remove = "DELETE FROM rewrites WHERE id = $1";
// Rows another client left without a place of their own are numbered in their order first, so a
// swap of two places moves exactly those two.
const numberAll = `UPDATE rewrites SET position = ordered.n FROM (SELECT id, row_number() OVER (${order}) AS n FROM rewrites) AS ordered WHERE rewrites.id = ordered.id AND rewrites.position IS NOT ordered.n`;
const swap =
  "WITH swapped AS MATERIALIZED (SELECT a.id AS id, b.position AS position FROM rewrites AS a JOIN rewrites AS b ON (a.id = $1 AND b.id = $2) OR (a.id = $2 AND b.id = $1)) UPDATE rewrites SET position = swapped.position FROM swapped WHERE rewrites.id = swapped.id";

export const rewriteStatements = { select, insert, update, setActive, remove, numberAll, swap };

async function written(what: string, write: () => Promise<ExecuteResult>): Promise<Checked<ExecuteResult>> {
  try {
    return { ok: true, value: await write() };
  } catch (error) {
    Logger.error(`Error while ${what}`, error);
    return { ok: false, error: errorText(error) };
  }
}

/** The rewrites operations over the rules database; none rejects (see createRulesDB). */
export function rewriteOperations(db: Database) {
  return {
    /** Every rewrite in the user's order, switched off ones too. */
    async getRewrites(): Promise<Checked<Rewrite[]>> {
      try {
        return { ok: true, value: await db.select<Rewrite[]>(select, []) };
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
      return written("saving the rewrite", () => db.execute(insert, [r.name, r.pattern, r.replacement]));
    },

    async updateRewrite(id: number, r: NewRewrite): Promise<Checked<ExecuteResult>> {
      return written("updating the rewrite", () => db.execute(update, [r.name, r.pattern, r.replacement, id]));
    },

    async toggleRewrite(id: number, active: boolean): Promise<Checked<ExecuteResult>> {
      return written("switching the rewrite", () => db.execute(setActive, [active ? 1 : 0, id]));
    },

    async deleteRewrite(id: number): Promise<Checked<ExecuteResult>> {
      return written("deleting the rewrite", () => db.execute(remove, [id]));
    },

    /** Swaps the places of two rewrites (a move up or down by one). */
    async swapRewrites(a: number, b: number): Promise<Checked<ExecuteResult>> {
      return written("reordering the rewrites", async () => {
        await db.execute(numberAll, []);
        return db.execute(swap, [a, b]);
      });
    },
  };
}

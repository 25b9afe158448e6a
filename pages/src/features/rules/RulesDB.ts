// The rules repository over the one rules database, shared by every page (built into the RulesDB
// chunk). Importing it opens nothing: the database opens on first use, or when an entry asks.
import { Database } from "@/lib/database";
import { createRulesDB, type RulesRepository } from "./rules";

let opened: RulesRepository | undefined;
let opening: Promise<RulesRepository> | undefined;

/**
 * Opens the rules database once; every later call gets that same repository. A failed opening
 * rejects, now and later, with the bridge's error as it is: the page cannot work without it.
 */
export function openRulesDB(): Promise<RulesRepository> {
  return (opening ??= Database.load("sqlite:lark-gate.db").then((database) => (opened = createRulesDB(database))));
}

type Operation = (...args: unknown[]) => Promise<unknown>;

// Once open, an operation's statement goes out in the same turn as the call, as it would on the
// repository itself.
export const RulesDB = new Proxy({} as RulesRepository, {
  get:
    (_, name) =>
    (...args: unknown[]) => {
      const run = (rules: RulesRepository) => (rules[name as keyof RulesRepository] as Operation)(...args);
      return opened ? run(opened) : openRulesDB().then(run);
    },
});

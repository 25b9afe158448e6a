// The module both pages share (built into the RulesDB chunk). Pages reach the bridge, the log and
// the database only through here, so the code stays in that one chunk.
import { Database } from "@/lib/database";
import { createRulesDB } from "./rules";

export * from "@/lib/bridge";
export * from "@/lib/logger";
export * from "@/lib/database";
export * from "./rules";

// Awaited at the top level: a page's own script runs only once the database is open, and a
// page whose database cannot be opened fails to load instead of failing on every call.
const database = await Database.load("sqlite:lark-gate.db");

export const RulesDB = createRulesDB(database);

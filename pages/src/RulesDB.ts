// The module both pages share (built into the RulesDB chunk). Pages reach the bridge and the log
// only through here, so the code stays in that one chunk.
export * from "./bridge";
export * from "./Logger";

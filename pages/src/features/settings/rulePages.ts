import { noRules, type Rule, type RulesSummary } from "@/features/rules/rules";

/** Rules read per statement. */
export const PAGE_SIZE = 100;
// Rows kept around the shown ones; the rest are dropped, so memory stays bounded by the window.
const KEEP = 4 * PAGE_SIZE;

/** Where the rows come from: the rules repository, or a stand-in. */
export interface RuleSource {
  getRulesPage(pattern: string, offset: number, limit: number): Promise<Rule[]>;
  getRulesSummary(pattern: string): Promise<RulesSummary>;
}

/**
 * The part of the rule list that is on show, read page by page from the database in the user's
 * order, with the count and whether any rule is for files. Indexes are places in the filtered
 * list. Changes made on this page show at once (patch, remove, move); `reload` has the last word.
 */
export class RulePages {
  private rows = new Map<number, Rule>();
  // The pages asked for since the last reload or filter change.
  private asked = new Set<number>();
  private generation = 0;
  private listeners = new Set<() => void>();
  private wanted = { from: 0, to: -1 };
  private source: RuleSource;
  pattern = "";
  summary: RulesSummary = noRules;
  /** Whether the first count has arrived. */
  counted = false;
  /** Changes whenever anything shown may have changed. */
  version = 0;
  /** Changes whenever the rules themselves may have (a reload, a change shown ahead of its write). */
  revision = 0;

  constructor(source: RuleSource) {
    this.source = source;
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  snapshot = () => this.version;

  private changed() {
    this.version++;
    for (const listener of this.listeners) listener();
  }

  at(index: number): Rule | undefined {
    return this.rows.get(index);
  }

  indexOf(id: number): number {
    for (const [index, rule] of this.rows) if (rule.id === id) return index;
    return -1;
  }

  /** Reads the count and every shown page again; the rows on show stay until their page answers. */
  reload(): Promise<void> {
    this.revision++;
    return this.refresh();
  }

  private refresh(): Promise<void> {
    const generation = ++this.generation;
    this.asked.clear();
    const counted = this.source.getRulesSummary(this.pattern).then((summary) => {
      if (generation !== this.generation) return;
      this.summary = summary;
      this.counted = true;
      this.changed();
    });
    return Promise.all([counted, this.fetchWanted()]).then(() => undefined);
  }

  /** Shows the rules the filter pattern keeps, from the start. */
  setPattern(pattern: string): Promise<void> {
    if (pattern === this.pattern) return Promise.resolve();
    this.pattern = pattern;
    this.rows.clear();
    this.changed();
    return this.refresh();
  }

  /** The places from..to are on show: their pages are read, rows far from them dropped. */
  show(from: number, to: number) {
    this.wanted = { from, to };
    for (const index of this.rows.keys()) {
      if (index < from - KEEP || index > to + KEEP) this.rows.delete(index);
    }
    void this.fetchWanted();
  }

  private fetchWanted(): Promise<unknown> {
    const { from, to } = this.wanted;
    const fetches = [];
    for (let page = Math.floor(Math.max(0, from) / PAGE_SIZE); page * PAGE_SIZE <= to; page++) {
      if (!this.asked.has(page)) fetches.push(this.fetch(page));
    }
    return Promise.all(fetches);
  }

  private async fetch(page: number) {
    this.asked.add(page);
    const generation = this.generation;
    const start = page * PAGE_SIZE;
    const rows = await this.source.getRulesPage(this.pattern, start, PAGE_SIZE);
    if (generation !== this.generation) return;
    for (let index = start; index < start + PAGE_SIZE; index++) this.rows.delete(index);
    rows.forEach((rule, i) => this.rows.set(start + i, rule));
    this.changed();
  }

  /** Shows a change to one rule before it is stored. */
  patch(id: number, change: Partial<Rule>) {
    const index = this.indexOf(id);
    if (index < 0) return;
    this.rows.set(index, { ...this.rows.get(index)!, ...change });
    this.revision++;
    this.changed();
  }

  /** Takes a rule out of the list before it is deleted; the rows after it close up. */
  remove(id: number) {
    const index = this.indexOf(id);
    if (index < 0) return;
    this.rows.delete(index);
    this.shift(index + 1, Infinity, -1);
    this.summary = { ...this.summary, total: this.summary.total - 1, shown: this.summary.shown - 1 };
    this.revision++;
    this.changed();
  }

  /** Moves the rule at `from` to `to` before the move is stored. */
  move(from: number, to: number) {
    const moved = this.rows.get(from);
    if (!moved || from === to) return;
    if (from < to) this.shift(from + 1, to, -1);
    else this.shift(to, from - 1, 1);
    this.rows.set(to, moved);
    this.revision++;
    this.changed();
  }

  // Moves the rows at first..last by `by` places; what their old places held is gone.
  private shift(first: number, last: number, by: number) {
    const moving = [...this.rows].filter(([index]) => index >= first && index <= last);
    for (const [index] of moving) this.rows.delete(index);
    for (const [index, rule] of moving) this.rows.set(index + by, rule);
  }
}

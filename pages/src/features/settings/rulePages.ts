import { noRules, type Rule, type RulesSummary } from "@/features/rules";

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

  // The count comes with the rows on show (the first page when none is yet), so a reload never
  // shows places without their rules.
  private refresh(fresh = false): Promise<void> {
    const generation = ++this.generation;
    this.asked.clear();
    const pages = this.wantedPages();
    if (pages.length === 0) pages.push(0);
    for (const page of pages) this.asked.add(page);
    const summary = this.source.getRulesSummary(this.pattern);
    const rows = pages.map((page) => this.source.getRulesPage(this.pattern, page * PAGE_SIZE, PAGE_SIZE));
    return Promise.all([summary, ...rows]).then(([counted, ...answers]) => {
      if (generation !== this.generation) return;
      this.summary = counted;
      this.counted = true;
      if (fresh) this.rows.clear();
      answers.forEach((answer, i) => this.put(pages[i], answer));
      this.changed();
    });
  }

  /** Shows the rules the filter pattern keeps, from the start. */
  setPattern(pattern: string): Promise<void> {
    if (pattern === this.pattern) return Promise.resolve();
    // The rows of the old filter stay until the new ones come.
    this.pattern = pattern;
    this.wanted = { from: 0, to: this.wanted.to - this.wanted.from };
    return this.refresh(true);
  }

  /** The places from..to are on show: their pages are read, rows far from them dropped. */
  show(from: number, to: number) {
    this.wanted = { from, to };
    for (const index of this.rows.keys()) {
      if (index < from - KEEP || index > to + KEEP) this.rows.delete(index);
    }
    this.fetchWanted();
  }

  private wantedPages(): number[] {
    const { from, to } = this.wanted;
    const pages = [];
    for (let page = Math.floor(Math.max(0, from) / PAGE_SIZE); page * PAGE_SIZE <= to; page++) pages.push(page);
    return pages;
  }

  private fetchWanted() {
    for (const page of this.wantedPages()) if (!this.asked.has(page)) void this.fetch(page);
  }

  private async fetch(page: number) {
    this.asked.add(page);
    const generation = this.generation;
    const rows = await this.source.getRulesPage(this.pattern, page * PAGE_SIZE, PAGE_SIZE);
    if (generation !== this.generation) return;
    this.put(page, rows);
    this.changed();
  }

  private put(page: number, rows: Rule[]) {
    const start = page * PAGE_SIZE;
    for (let index = start; index < start + PAGE_SIZE; index++) this.rows.delete(index);
    rows.forEach((rule, i) => this.rows.set(start + i, rule));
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

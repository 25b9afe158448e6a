#!/usr/bin/env python3
"""Rules benchmark through the bridge: the matching query (what getMatchingRules sends) from the
drop-zone page over 10, 1 000 and 10 000 rules, timed in the page around the bridge call. The
in-process figures (facility against the bare SQLite C API) come from build/<preset>/bench/rules_bench.

usage: bench/rules/run.py [--preset release] [--calls N] [--rules N ...]
"""
import argparse
import os
import sqlite3
import statistics
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Desktop  # noqa: E402

QUERY = ("SELECT * from rules WHERE EXISTS (SELECT 1 FROM json_each(matchers) WHERE json_each.value LIKE ?)")
LOOP_JS = """
const [query, pattern, calls, done] = arguments;
const send = () => window.__LARK_GATE__.invoke("db_select", {db: "sqlite:lark-gate.db", query, values: [pattern]});
(async () => {
  const times = [];
  let rows = 0;
  for (let i = 0; i < 5; i++) await send();
  // The page's clock ticks in whole milliseconds: time batches of ten calls.
  for (let b = 0; b < calls / 10; b++) {
    const t0 = performance.now();
    for (let i = 0; i < 10; i++) rows = (await send()).length;
    times.push((performance.now() - t0) / 10);
  }
  done({times, rows});
})().catch(e => done({error: String(e)}));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--preset", default="release")
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--rules", type=int, nargs="+", default=[10, 1000, 10000])
    args = ap.parse_args()
    os.environ["LARK_GATE_BIN"] = os.path.join(ROOT, "build", args.preset, "lark-gate")
    for rules in args.rules:
        with Desktop(f"bench-rules-{rules}") as desktop:
            app = desktop.start_app()
            app.wait_window()
            app.stop()
            db = desktop.home / ".config" / "dev.larkgate.lark-gate.app" / "lark-gate.db"
            con = sqlite3.connect(db)
            con.executemany(
                "INSERT INTO rules (name, type, matchers, application) VALUES (?, 'link', ?, 'Firefox')",
                [(f"rule {i}", f'[{{"type":"domain","value":"site{i}.example.com"}},'
                               f'{{"type":"domain","value":"alt{i}.example.org"}}]') for i in range(rules)])
            con.commit()
            con.close()
            app = desktop.start_app(automation=True)
            app.wait_window()
            wd = app.attach_webdriver()
            wd.set_timeouts(script_ms=600000)
            got = wd.execute_async(LOOP_JS, QUERY, f"%site{rules // 2}.example.com%", args.calls)
            if "error" in got:
                sys.exit(got["error"])
            times = sorted(got["times"])
            print(f"{rules:6d} rules: through the bridge median {statistics.median(times):7.3f} ms per call, "
                  f"p90 of batches {times[int(len(times) * 0.9)]:7.3f} ms ({got['rows']} row matched)")
            app.stop()


if __name__ == "__main__":
    main()

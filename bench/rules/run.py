#!/usr/bin/env python3
"""Rules benchmark through the bridge: the decision a drop asks for (`route_decide`) from the
drop-zone page over 10, 1 000, 10 000 and 100 000 domain rules, against the bridge's no-op round
trip (`app_name`) in the same page, in alternating batches of one run. With --rewrites N (50 by
default) the database holds N rewrites too and the link is a wrapped one with tracking parameters,
so the decision is the whole way: unwrapped, cleaned, rewritten (by one of them), matched. The
in-process figures come from build/<preset>/bench/rules_bench.

usage: bench/rules/run.py [--preset release] [--calls N] [--rules N ...] [--rewrites N]
"""
import argparse
import os
import sqlite3
import statistics
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Desktop  # noqa: E402

LOOP_JS = """
const [url, calls, done] = arguments;
const bridge = window.__LARK_GATE__;
const decide = () => bridge.invoke("route_decide", {url});
const noop = () => bridge.invoke("app_name");
(async () => {
  const decideTimes = [], noopTimes = [];
  let answer = null;
  for (let i = 0; i < 20; i++) { answer = await decide(); await noop(); }
  // The page's clock ticks in whole milliseconds: time batches of a hundred calls, alternating kinds.
  for (let b = 0; b < calls / 100; b++) {
    let t0 = performance.now();
    for (let i = 0; i < 100; i++) answer = await decide();
    decideTimes.push((performance.now() - t0) / 100);
    t0 = performance.now();
    for (let i = 0; i < 100; i++) await noop();
    noopTimes.push((performance.now() - t0) / 100);
  }
  done({decideTimes, noopTimes, application: answer.application, reason: answer.reason});
})().catch(e => done({error: String(e)}));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--preset", default="release")
    ap.add_argument("--calls", type=int, default=4000)
    ap.add_argument("--rules", type=int, nargs="+", default=[10, 1000, 10000, 100000])
    ap.add_argument("--rewrites", type=int, default=50)
    args = ap.parse_args()
    os.environ["LARK_GATE_BIN"] = os.path.join(ROOT, "build", args.preset, "lark-gate")
    print(f"{'rules':>7}  {'decide ms':>9}  {'no-op ms':>9}  {'ratio':>5}  answer")
    for rules in args.rules:
        with Desktop(f"bench-rules-{rules}") as desktop:
            app = desktop.start_app()
            app.wait_window()
            app.stop()
            db = desktop.home / ".config" / "dev.larkgate.lark-gate.app" / "lark-gate.db"
            con = sqlite3.connect(db)
            con.executemany(
                "INSERT INTO rules (name, type, matchers, application, position) VALUES (?, 'link', ?, ?, ?)",
                [(f"rule {i}", f'[{{"type":"domain","value":"site{i}.example.com"}},'
                               f'{{"type":"domain","value":"alt{i}.example.org"}}]', f"App {i}", i + 1)
                 for i in range(rules)])
            # All but the last for other sites; the last takes the link's "www." off.
            con.executemany(
                "INSERT INTO rewrites (name, pattern, replacement, position) VALUES (?, ?, ?, ?)",
                [(f"mirror {i}", rf"^https?://(www\.)?host{i}\.example\.net/", f"https://mirror{i}.example.net/", i)
                 for i in range(args.rewrites - 1)]
                + [("no www", r"//www\.(site\d+)\.example\.com/", "//$1.example.com/", args.rewrites)]
                * (args.rewrites > 0))
            con.commit()
            con.close()
            app = desktop.start_app(automation=True)
            app.wait_window()
            wd = app.attach_webdriver()
            wd.set_timeouts(script_ms=600000)
            link = f"https://www.site{rules // 2}.example.com/x"
            if args.rewrites:
                link = ("https://slack-redir.net/link?url=https%3A%2F%2Fwww.site" + str(rules // 2)
                        + ".example.com%2Fx%3Fq%3D1%26utm_source%3Dnews%26fbclid%3DIwAR2x")
            got = wd.execute_async(LOOP_JS, link, args.calls)
            if "error" in got:
                sys.exit(got["error"])
            d, n = statistics.median(got["decideTimes"]), statistics.median(got["noopTimes"])
            print(f"{rules:7d}  {d:9.3f}  {n:9.3f}  {d / n:5.2f}  {got['application']}: {got['reason']}")
            app.stop()


if __name__ == "__main__":
    main()

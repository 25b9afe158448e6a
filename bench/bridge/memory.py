#!/usr/bin/env python3
"""Memory after large messages: the UI process's resident memory (VmRSS, KiB) at rest, right after
a burst of large calls and answers through the bridge (`db_select` echoing an 8 MB text, so the
message and its answer are both large), and after a pause with nothing to do.

usage: bench/bridge/memory.py [--calls N] [--megabytes M] [--pause S] [--preset release]
"""
import argparse
import os
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Desktop  # noqa: E402

# Starts the burst and returns at once; the result lands in window.__burst.
BURST_JS = """
const [calls, megabytes] = arguments;
const text = "x".repeat(megabytes * 1024 * 1024);
window.__burst = null;
(async () => {
  for (let i = 0; i < calls; i++) {
    // Calls in flight together, as a busy page would send them: each worker thread takes some.
    await Promise.all([0, 1, 2, 3].map(k => window.__LARK_GATE__.invoke("db_select",
      {db: "sqlite:lark-gate.db", query: "SELECT ?1 AS v", values: [text + i + k]})));
  }
  window.__burst = "ok";
})().catch(e => { window.__burst = "error: " + e; });
"""


def rss_kib(pid):
    # The launcher becomes the app in the same process, so its pid is the UI process.
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=10)
    ap.add_argument("--megabytes", type=int, default=8)
    ap.add_argument("--pause", type=float, default=30)
    ap.add_argument("--preset", default="release")
    args = ap.parse_args()
    os.environ["LARK_GATE_BIN"] = os.path.join(ROOT, "build", args.preset, "lark-gate")

    with Desktop("bench-memory") as desktop:
        app = desktop.start_app(automation=True)
        app.wait_window()
        wd = app.attach_webdriver()
        time.sleep(2)
        pid = app.proc.pid
        rest = rss_kib(pid)
        wd.execute(BURST_JS, args.calls, args.megabytes)
        got = wd.wait_for("return window.__burst", timeout=600, interval=0.5)
        if got != "ok":
            sys.exit(f"burst: {got}")
        after = rss_kib(pid)
        time.sleep(args.pause)
        paused = rss_kib(pid)
        app.stop()

    print(f"{args.calls} x 4 calls of {args.megabytes} MB, answered with as much; VmRSS of the UI process")
    print(f"at rest            {rest / 1024:8.1f} MB")
    print(f"after the burst    {after / 1024:8.1f} MB")
    print(f"after {args.pause:4.0f} s pause  {paused / 1024:8.1f} MB   ({paused / rest:.2f} x at rest)")


if __name__ == "__main__":
    main()

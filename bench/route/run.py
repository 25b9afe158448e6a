#!/usr/bin/env python3
"""Routing benchmark: from the drop event in the drop-zone page to the opener's process start,
over synthetic drops (a DataTransfer dispatched in the page through WebDriver). The program runs
from a copy beside a stand-in opener that notes when it started. Half the drops match a rule.

The page's clocks read whole milliseconds, rounded down, so a drop time read at an arbitrary
instant is early by up to about 2 ms (about 1 ms on average) and every delay reads that much
longer. Each drop therefore waits for the page's millisecond to turn and takes that instant as its
time. --page-clock reads the clock at once instead (the biased reading earlier figures used).

usage: bench/route/run.py [--drops 200] [--preset release] [--page-clock]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import INVOKE_JS, Desktop  # noqa: E402

DROP_JS = """
const [url, exact] = arguments;
const zone = document.querySelector('[data-drag-region]');
const data = new DataTransfer();
data.setData('text/uri-list', url + '\\r\\n');
let at = performance.timeOrigin + performance.now();
if (exact) {
  // The page's clocks tick in whole milliseconds; right after a tick, the tick is the time.
  const before = Date.now();
  while ((at = Date.now()) === before);
}
zone.dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));
return at;
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drops", type=int, default=200)
    ap.add_argument("--preset", default="release")
    ap.add_argument("--page-clock", action="store_true", help="read the drop time at once (biased, as before)")
    args = ap.parse_args()
    build = ROOT / "build" / args.preset
    with Desktop("bench-route") as desktop:
        bin_dir = desktop.root / "bin"
        stamps = desktop.root / "stamps"
        bin_dir.mkdir()
        stamps.mkdir()
        shutil.copy2(build / "lark-gate", bin_dir / "lark-gate")
        shutil.copy2(build / "lark-gate-app", bin_dir / "lark-gate-app")
        shutil.copy2(build / "bench" / "stamp_opener", bin_dir / "lark-gate-open")
        os.environ["LARK_GATE_BIN"] = str(bin_dir / "lark-gate")
        app = desktop.start_app(automation=True, extra_env={"LARK_GATE_STAMP_DIR": str(stamps)})
        app.wait_window()
        wd = app.attach_webdriver()
        wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=10)
        for i in range(100):
            got = wd.execute_async(INVOKE_JS, "db_execute", {
                "db": "sqlite:lark-gate.db",
                "query": "INSERT INTO rules (name, type, matchers, application) VALUES ($1, 'link', $2, 'Browser')",
                "values": [f"rule {i}", json.dumps([{"type": "domain", "value": f"site{i}.example.com"}])]})
            assert got["ok"], got
        delays = []
        for i in range(args.drops + 10):
            url = f"https://site{i % 100}.example.com/{i}" if i % 2 else f"https://elsewhere.example.org/{i}"
            before = {n for n in os.listdir(stamps) if not n.endswith('.part')}
            dropped_ms = wd.execute(DROP_JS, url, not args.page_clock)
            deadline = time.monotonic() + 10
            while True:
                new = {n for n in os.listdir(stamps) if not n.endswith('.part')} - before
                if new:
                    break
                if time.monotonic() > deadline:
                    sys.exit(f"drop {i}: the opener never started")
                time.sleep(0.002)
            lines = (stamps / new.pop()).read_text().splitlines()
            if lines[-1] != url:
                sys.exit(f"drop {i}: opener got {lines[1:]}")
            if i >= 10:  # the first drops warm up
                delays.append(float(lines[0]) * 1000 - dropped_ms)
        app.stop()
    delays.sort()
    p = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]  # noqa: E731
    print(f"{len(delays)} drops: drop event -> opener start p50 {statistics.median(delays):.2f} ms, "
          f"p90 {p(0.9):.2f} ms, p99 {p(0.99):.2f} ms, max {delays[-1]:.2f} ms")


if __name__ == "__main__":
    main()

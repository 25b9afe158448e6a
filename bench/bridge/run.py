#!/usr/bin/env python3
"""Bridge benchmark: mean round trip of a no-op call page -> native -> page through the program's
bridge (`app_name`, with the permission check, decoding and the answer hop through the main loop),
against the bare script-message-with-reply round trip of WebKitGTK, side by side in one run.

usage: bench/bridge/run.py [--rounds N] [--calls N] [--preset release]
"""
import argparse
import os
import statistics
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Desktop  # noqa: E402

LOOP_JS = """
const [calls, done] = arguments;
const send = () => window.__LARK_GATE__.invoke("app_name");
(async () => {
  for (let i = 0; i < 50; i++) await send();
  const t0 = performance.now();
  for (let i = 0; i < calls; i++) await send();
  done((performance.now() - t0) / calls * 1000);
})().catch(e => done("error: " + e));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--preset", default="release")
    args = ap.parse_args()
    build = os.path.join(ROOT, "build", args.preset)
    os.environ["LARK_GATE_BIN"] = os.path.join(build, "lark-gate")
    raw_bin = os.path.join(build, "bench", "raw_roundtrip")

    program, raw = [], []
    with Desktop("bench-bridge") as desktop:
        app = desktop.start_app(automation=True)
        app.wait_window()
        wd = app.attach_webdriver()
        wd.set_timeouts(script_ms=600000)
        for _ in range(args.rounds):
            value = wd.execute_async(LOOP_JS, args.calls)
            if not isinstance(value, (int, float)):
                sys.exit(f"program: {value}")
            program.append(value)
            out = subprocess.run([raw_bin, str(args.calls)], env=desktop.env, capture_output=True, text=True,
                                 timeout=600).stdout
            raw.append(float(out.split("raw-roundtrip-us")[1].split()[0]))
        app.stop()

    p, r = statistics.median(program), statistics.median(raw)
    print(f"rounds {args.rounds} x {args.calls} calls")
    print(f"program bridge round trip median {p:8.1f} us   (all: {', '.join(f'{v:.0f}' for v in program)})")
    print(f"raw WebKit round trip     median {r:8.1f} us   (all: {', '.join(f'{v:.0f}' for v in raw)})")
    print(f"ratio {p / r:.3f}")


if __name__ == "__main__":
    main()

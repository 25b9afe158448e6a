#!/usr/bin/env python3
"""Durability of "settings.json": kill -9 a process changing preferences through the store facility,
200 times at random moments, and check the file after each kill: it parses as a JSON object, holds
booleans for the two preferences, and its change counter never goes back.

usage: bench/durability/run.py [--trials 200] [--preset release]
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def check(path, previous):
    """(problem or None, counter)."""
    if not os.path.exists(path):
        return (None if previous == 0 else "file gone"), previous
    with open(path, "rb") as f:
        raw = f.read()
    try:
        data = json.loads(raw)
    except ValueError as e:
        return f"does not parse ({e}): {raw[:80]!r}", previous
    if not isinstance(data, dict):
        return f"not an object: {raw[:80]!r}", previous
    for key in ("launchAtLogin", "contentProtected"):
        if key in data and not isinstance(data[key], bool):
            return f"{key} is {data[key]!r}", previous
    changes = data.get("changes", 0)
    if not isinstance(changes, int) or changes < previous:
        return f"counter {changes!r} after {previous}", previous
    return None, changes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=200)
    ap.add_argument("--preset", default="release")
    args = ap.parse_args()
    tool = os.path.join(ROOT, "build", args.preset, "bench", "change_loop")
    rng = random.Random(11)
    damaged, previous, written = 0, 0, 0
    with tempfile.TemporaryDirectory(prefix="lark-gate-durability-") as d:
        path = os.path.join(d, "settings.json")
        for trial in range(args.trials):
            proc = subprocess.Popen([tool, d, str(trial)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if proc.stdout.readline().strip() != b"ready":
                sys.exit(f"trial {trial}: {proc.stderr.read().decode()}")
            time.sleep(rng.uniform(0.05, 0.6))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            problem, counter = check(path, previous)
            if problem:
                damaged += 1
                print(f"trial {trial}: {problem}")
            written += counter > previous
            previous = counter
        leftovers = [n for n in os.listdir(d) if n.endswith(".tmp")]
    print(f"{args.trials} kills, {damaged} damaged, {written} trials advanced the file, "
          f"counter at {previous}, {len(leftovers)} temporary files left by kills mid-write")
    sys.exit(1 if damaged else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reliability: kill -9 a process inserting rules through the SQL facility, 200 times at random
moments, and check the database after each kill (integrity check, rows only ever grow, ids unique).

usage: bench/rules/kill_loop.py [--trials 200] [--preset release]
"""
import argparse
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=200)
    ap.add_argument("--preset", default="release")
    args = ap.parse_args()
    tool = os.path.join(ROOT, "build", args.preset, "bench", "insert_loop")
    rng = random.Random(7)
    failures, previous = 0, 0
    with tempfile.TemporaryDirectory(prefix="lark-gate-kill-") as d:
        for trial in range(args.trials):
            proc = subprocess.Popen([tool, d], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if proc.stdout.readline().strip() != b"ready":
                sys.exit(f"trial {trial}: {proc.stderr.read().decode()}")
            time.sleep(rng.uniform(0.005, 0.08))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            con = sqlite3.connect(os.path.join(d, "lark-gate.db"))
            check = con.execute("PRAGMA integrity_check").fetchone()[0]
            rows, ids = con.execute("SELECT count(*), count(DISTINCT id) FROM rules").fetchone()
            ledger = con.execute("SELECT count(*) FROM _schema_migrations").fetchone()[0]
            con.close()
            if check != "ok" or rows < previous or rows != ids or ledger != 1:
                failures += 1
                print(f"trial {trial}: integrity {check}, rows {rows} (before {previous}), ids {ids}, ledger {ledger}")
            previous = rows
    print(f"{args.trials} kills, {failures} damaged, {previous} rows at the end")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Start-up benchmark: process start -> the drop-zone page's first script, and idle memory (PSS
summed over the program's UI, web and network processes), side by side with a bare WebKitGTK
window in the same run. Prints medians and the ratios program / baseline.

usage: bench/startup/run.py [--rounds N] [--preset release]
"""
import argparse
import os
import pty
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MARK = re.compile(rb"lark-gate: first script (\d+)")


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children_of(p))
    return out


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(cmd, env, idle_seconds):
    home = tempfile.mkdtemp(prefix="lark-gate-bench-")
    env = dict(env, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_STATE_HOME=f"{home}/.local/state",
               XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache", LARK_GATE_CONSOLE="1")
    # A terminal makes the web process flush each console line at once (a pipe would buffer it).
    leader, follower = pty.openpty()
    start_ms = time.time() * 1000
    proc = subprocess.Popen(cmd, env=env, stdout=follower, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(follower)
    first, seen = None, b""
    deadline = time.time() + 30
    while first is None and time.time() < deadline:
        ready, _, _ = select.select([leader], [], [], 0.5)
        if not ready:
            continue
        try:
            seen += os.read(leader, 65536)
        except OSError:
            break
        m = MARK.search(seen)
        if m:
            first = int(m.group(1)) - start_ms
    time.sleep(idle_seconds)
    memory = pss_kib(proc.pid)
    os.close(leader)
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    if first is None:
        raise RuntimeError(f"{cmd[0]}: no first-script line within 30 s")
    return first, memory


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--preset", default="release")
    ap.add_argument("--idle", type=float, default=3.0)
    args = ap.parse_args()

    build = os.path.join(ROOT, "build", args.preset)
    program = [os.path.join(build, "lark-gate")]
    baseline = [os.path.join(build, "bench", "bare_webkit_window")]
    for c in (program, baseline):
        if not os.access(c[0], os.X_OK):
            sys.exit(f"missing {c[0]}: cmake --build --preset {args.preset}")

    env = dict(os.environ)
    helpers = []
    if not env.get("DISPLAY"):
        number = 150
        while os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
            number += 1
        helpers.append(subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                break
            time.sleep(0.1)
        env["DISPLAY"] = f":{number}"
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, check=True).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"], bus_pid = bus[0], int(bus[1])

    results = {"program": [], "baseline": []}
    try:
        for _ in range(args.rounds):
            # Interleaved so that machine noise falls on both alike.
            results["program"].append(measure(program, env, args.idle))
            results["baseline"].append(measure(baseline, env, args.idle))
    finally:
        os.kill(bus_pid, signal.SIGTERM)
        for h in helpers:
            h.terminate()

    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)) for k, v in results.items()}
    print(f"rounds: {args.rounds}")
    for k in ("program", "baseline"):
        print(f"{k:9s} first script median {med[k][0]:7.1f} ms   idle PSS median {med[k][1] / 1024:7.1f} MiB")
    print(f"ratio     first script {med['program'][0] / med['baseline'][0]:.3f}   "
          f"idle PSS {med['program'][1] / med['baseline'][1]:.3f}")


if __name__ == "__main__":
    main()

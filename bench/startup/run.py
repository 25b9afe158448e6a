#!/usr/bin/env python3
"""Start-up benchmark: process start -> the drop-zone page's first script, and idle memory (PSS
summed over the program's UI, web and network processes), side by side with a bare WebKitGTK
window in the same run. Prints medians and the ratios program / baseline.

Idle cost: the program with only the drop zone shown and the bare window run at the same time,
at rest, and their process trees' CPU time (utime + stime of every thread) and wake-ups (voluntary
and involuntary context switches of every thread) per second are read over the same stretch
(--cpu-seconds, long enough to span several of WebKit's periodic checks); the busiest threads are
listed, which names what wakes.

Then, with a WebDriver session attached (WebKitWebDriver): idle PSS with the drop zone only, with
the Settings window open and after it closed, the number of web processes, and
get_installed_apps through the bridge (timed in the Settings page) with 200 and 2 000 desktop
entries; the catalogue in-process (bench/catalogue_bench: the old per-call listing beside the kept
list, and the main loop's longest stall); the pages' Brotli total (embed_pages).
--compare BINARY runs another build of the program (e.g. the previous commit's) in the same rounds.

usage: bench/startup/run.py [--rounds N] [--preset release] [--compare BINARY]
                            [--cpu-rounds N] [--cpu-seconds S] [--only-idle-cpu]
"""
import argparse
import contextlib
import json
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
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import WebDriver  # noqa: E402

INVOKE_JS = """
const [cmd, args, done] = arguments;
window.__LARK_GATE__.invoke(cmd, args).then(value => done({ok: true, value}), error => done({ok: false, error}));
"""
# get_installed_apps as the Settings page calls it, timed in the page: medians of the round trips.
CATALOGUE_JS = """
const [n, done] = arguments;
(async () => {
  const times = []; let size = 0;
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    size = (await window.__LARK_GATE__.invoke("get_installed_apps", {})).length;
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  done({median: times[times.length >> 1], first: times[0], size});
})().catch(e => done({error: String(e)}));
"""
SETTINGS = {"label": "settings", "url": "settings.html", "width": 800, "height": 600,
            "title": "Lark Gate - Settings", "center": True}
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


def pss_by_process(pid):
    """PSS in KiB per process name (UI, web, network processes)."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        out[name] = out.get(name, 0) + int(line.split()[1])
        except OSError:
            pass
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


def thread_counters(pid):
    """{(process name, thread name, tid): (CPU ticks, context switches)} over pid's process tree."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                process = f.read().strip()
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            try:
                with open(f"/proc/{p}/task/{t}/stat") as f:
                    stat = f.read()
                with open(f"/proc/{p}/task/{t}/status") as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue  # a thread that ended meanwhile
            fields = stat[stat.rindex(")") + 2:].split()
            ticks = int(fields[11]) + int(fields[12])
            switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
            out[(process, stat[stat.index("(") + 1:stat.rindex(")")], int(t))] = (ticks, switches)
    return out


def idle_rates(before, after, seconds):
    """CPU ms/s and wake-ups/s in total and per thread, from two thread_counters() readings."""
    hz = os.sysconf("SC_CLK_TCK")
    threads = {}
    for key, (ticks, switches) in after.items():
        t0, s0 = before.get(key, (0, 0))
        threads[key] = ((ticks - t0) * 1000 / hz / seconds, (switches - s0) / seconds)
    return {"cpu": sum(c for c, _ in threads.values()), "wakes": sum(w for _, w in threads.values()),
            "threads": threads}


def fresh_home(env, entries=0):
    home = tempfile.mkdtemp(prefix="lark-gate-bench-")
    env = dict(env, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_STATE_HOME=f"{home}/.local/state",
               XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache")
    if entries:
        apps = os.path.join(home, ".local", "share", "applications")
        os.makedirs(apps)
        for i in range(entries):
            with open(os.path.join(apps, f"bench-{i:05}.desktop"), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName=Bench App {entries - i}\nExec=true %u\n"
                        f"Icon=bench-{i}\nCategories=Utility;\nMimeType=text/plain;\n")
    return home, env


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def web_processes(pid):
    count = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                count += f.read().startswith("WebKitWebProces")
        except OSError:
            pass
    return count


def open_settings(wd, options):
    """Opens the Settings window from the drop zone's page; answers its handle, switched to."""
    opened = wd.execute_async(INVOKE_JS, "window_create", {"options": options})
    if not opened.get("ok"):
        raise RuntimeError(f"window_create: {opened}")
    deadline = time.time() + 30
    while time.time() < deadline:
        for h in wd.window_handles():
            wd.switch_window(h)
            if wd.execute("return window.__LARK_GATE__ && window.__LARK_GATE__.label") == "settings":
                return h
        time.sleep(0.1)
    raise RuntimeError("no Settings window")


def measure_windows(program, env, idle_seconds, entries):
    """Idle PSS with the drop zone, with Settings open, after it closed; the catalogue through the bridge."""
    home, env = fresh_home(env, entries)
    port = free_port()
    env = dict(env, LARK_GATE_AUTOMATION="1", WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{port}")
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    driver_port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    out = {}
    try:
        wd = WebDriver(f"http://127.0.0.1:{driver_port}")
        wd.wait_until_up(timeout=10)
        wd.new_session({}, timeout=30)
        wd.set_timeouts(script_ms=120000)
        wd.wait_for("return !!(window.__LARK_GATE__ && document.readyState === 'complete')", timeout=30)
        main = wd.window_handle()
        time.sleep(idle_seconds)
        out["zone"] = pss_kib(proc.pid)
        out["zone_by"] = pss_by_process(proc.pid)
        settings = open_settings(wd, SETTINGS)
        wd.wait_for("return document.readyState === 'complete' && !!document.querySelector('[role=tablist]')",
                    timeout=30)
        out["catalogue"] = wd.execute_async(CATALOGUE_JS, 15)
        time.sleep(idle_seconds)
        out["settings"] = pss_kib(proc.pid)
        out["settings_by"] = pss_by_process(proc.pid)
        out["web_processes"] = web_processes(proc.pid)
        wd.close_window()
        wd.switch_window(main)
        time.sleep(idle_seconds)
        out["closed"] = pss_kib(proc.pid)
        out["closed_by"] = pss_by_process(proc.pid)
        try:
            wd.delete_session()
        except Exception:
            pass
    finally:
        for p in (driver, proc):
            stop(p)
        shutil.rmtree(home, ignore_errors=True)
    return out


def catalogue_in_process(binary, env, entries):
    home, env = fresh_home(env, entries)
    try:
        line = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=600).stdout
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return dict(kv.split("=") for kv in line.split())


class Started:
    """A program started in a fresh home, its console on a terminal; first = ms to its first script."""

    def __init__(self, cmd, env):
        self.cmd = cmd
        self.home, env = fresh_home(env)
        env = dict(env, LARK_GATE_CONSOLE="1")
        # A terminal makes the web process flush each console line at once (a pipe would buffer it).
        self.leader, follower = pty.openpty()
        self.start_ms = time.time() * 1000
        self.proc = subprocess.Popen(cmd, env=env, stdout=follower, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(follower)
        self.first, self.seen = None, b""

    def wait_first_script(self, deadline):
        while self.first is None and time.time() < deadline:
            ready, _, _ = select.select([self.leader], [], [], 0.5)
            if not ready:
                continue
            try:
                self.seen += os.read(self.leader, 65536)
            except OSError:
                break
            m = MARK.search(self.seen)
            if m:
                self.first = int(m.group(1)) - self.start_ms
        if self.first is None:
            raise RuntimeError(f"{self.cmd[0]}: no first-script line within 30 s")
        return self.first

    def drain(self):
        # Keeps the terminal from filling up while the program runs at rest.
        while select.select([self.leader], [], [], 0)[0]:
            try:
                if not os.read(self.leader, 65536):
                    break
            except OSError:
                break

    def end(self):
        os.close(self.leader)
        stop(self.proc)
        shutil.rmtree(self.home, ignore_errors=True)


def measure(cmd, env, idle_seconds):
    started = Started(cmd, env)
    try:
        first = started.wait_first_script(time.time() + 30)
        time.sleep(idle_seconds)
        return first, pss_kib(started.proc.pid)
    finally:
        started.end()


def measure_idle_cost(cmds, env, settle, seconds):
    """Every program at once, at rest: CPU time and wake-ups of each process tree over the same stretch."""
    started, buses, runtimes = {}, [], []
    try:
        for k, cmd in cmds.items():
            # A bus and a runtime folder each: a second instance of the program on one bus would
            # be refused (or hand its work to the first).
            address, pid = start_bus()
            buses.append(pid)
            runtimes.append(tempfile.mkdtemp(prefix="lark-gate-bench-run-"))
            started[k] = Started(cmd, dict(env, DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=runtimes[-1]))
        for s in started.values():
            s.wait_first_script(time.time() + 30)
        time.sleep(settle)
        for s in started.values():
            s.drain()
        before = {k: thread_counters(s.proc.pid) for k, s in started.items()}
        t0 = time.monotonic()
        time.sleep(seconds)
        after = {k: thread_counters(s.proc.pid) for k, s in started.items()}
        elapsed = time.monotonic() - t0
        out = {k: idle_rates(before[k], after[k], elapsed) for k in started}
        for k, s in started.items():
            out[k]["pss"] = pss_kib(s.proc.pid)
        return out
    finally:
        for s in started.values():
            s.end()
        for pid in buses:
            os.kill(pid, signal.SIGTERM)
        for folder in runtimes:
            shutil.rmtree(folder, ignore_errors=True)


def stop(proc):
    """Ends a process started in a session of its own, with everything it started."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)
    except (subprocess.TimeoutExpired, ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def start_bus():
    """A session bus of its own: its address and the daemon's process id."""
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, check=True).stdout.split()
    return bus[0], int(bus[1])


@contextlib.contextmanager
def session(env):
    """A display (Xvfb, when there is none) and a session bus for the run; env is updated in place."""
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
    env["DBUS_SESSION_BUS_ADDRESS"], bus_pid = start_bus()
    try:
        yield env
    finally:
        os.kill(bus_pid, signal.SIGTERM)
        for h in helpers:
            h.terminate()


def report_idle_cost(rounds, programs, seconds):
    if not rounds:
        return
    print(f"idle cost: {len(rounds)} round(s) of {seconds:.0f} s at rest, all at once (drop zone only; "
          f"medians; CPU = utime + stime, wake-ups = context switches, summed over each process tree)")
    med = {k: {m: statistics.median(r[k][m] for r in rounds) for m in ("cpu", "wakes", "pss")}
           for k in rounds[0]}
    for k, m in med.items():
        print(f"{k:9s} idle CPU {m['cpu']:6.2f} ms/s   wake-ups {m['wakes']:6.2f} /s   PSS {m['pss'] / 1024:7.1f} MiB")
    base = med["baseline"]
    for k in programs:
        print(f"ratio {k:9s} idle CPU {med[k]['cpu'] / max(base['cpu'], 1e-9):.3f}   "
              f"wake-ups {med[k]['wakes'] / max(base['wakes'], 1e-9):.3f}")
    for k in rounds[-1]:
        busiest = sorted(rounds[-1][k]["threads"].items(), key=lambda kv: (kv[1][1], kv[1][0]), reverse=True)
        print(f"          {k} busiest threads (last round): " + "; ".join(
            f"{process}/{thread} {wakes:.2f}/s {cpu:.2f} ms/s"
            for (process, thread, _), (cpu, wakes) in busiest[:5] if wakes or cpu))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--preset", default="release")
    ap.add_argument("--idle", type=float, default=3.0)
    ap.add_argument("--compare", help="another build of the program, measured in the same rounds")
    ap.add_argument("--window-rounds", type=int, default=3)
    ap.add_argument("--cpu-rounds", type=int, default=3)
    ap.add_argument("--cpu-seconds", type=float, default=90.0)
    ap.add_argument("--cpu-settle", type=float, default=10.0, help="rest before the idle cost is read")
    ap.add_argument("--only-idle-cpu", action="store_true", help="measure the idle cost only")
    args = ap.parse_args()

    build = os.path.join(ROOT, "build", args.preset)
    program = [os.path.join(build, "lark-gate")]
    baseline = [os.path.join(build, "bench", "bare_webkit_window")]
    for c in (program, baseline):
        if not os.access(c[0], os.X_OK):
            sys.exit(f"missing {c[0]}: cmake --build --preset {args.preset}")

    env = dict(os.environ)
    programs = {"program": program}
    if args.compare:
        programs["compared"] = [os.path.abspath(args.compare)]
    results = {k: [] for k in (*programs, "baseline")}
    windows = {(k, n): [] for k in programs for n in (200, 2000)}
    idle = []
    with session(env):
        for _ in range(args.cpu_rounds):
            idle.append(measure_idle_cost(dict(programs, baseline=baseline), env, args.cpu_settle,
                                          args.cpu_seconds))
        report_idle_cost(idle, programs, args.cpu_seconds)
        if args.only_idle_cpu:
            return
        for _ in range(args.rounds):
            # Interleaved so that machine noise falls on all alike.
            for k, cmd in programs.items():
                results[k].append(measure(cmd, env, args.idle))
            results["baseline"].append(measure(baseline, env, args.idle))
        for _ in range(args.window_rounds):
            for n in (200, 2000):
                for k, cmd in programs.items():
                    windows[(k, n)].append(measure_windows(cmd[0], env, args.idle, n))

    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)) for k, v in results.items()}
    print(f"rounds: {args.rounds}")
    for k in results:
        print(f"{k:9s} first script median {med[k][0]:7.1f} ms   idle PSS median {med[k][1] / 1024:7.1f} MiB")
    for k in programs:
        print(f"ratio {k:9s} first script {med[k][0] / med['baseline'][0]:.3f}   "
              f"idle PSS {med[k][1] / med['baseline'][1]:.3f}")

    print(f"window rounds: {args.window_rounds} (WebDriver attached; PSS medians in MiB)")
    for (k, n), rows in windows.items():
        m = lambda key: statistics.median(r[key] for r in rows) / 1024
        cat = [r["catalogue"] for r in rows]
        print(f"{k:9s} {n:5d} entries: zone {m('zone'):6.1f}  settings open {m('settings'):6.1f} "
              f"(+{m('settings') - m('zone'):5.1f}, {max(r['web_processes'] for r in rows)} web process(es))  "
              f"closed {m('closed'):6.1f} (+{m('closed') - m('zone'):5.1f})  get_installed_apps median "
              f"{statistics.median(c['median'] for c in cat):6.1f} ms ({cat[0].get('size')} apps)")
        last = rows[-1]
        print("          by process (last round, MiB): " + "; ".join(
            f"{state}: " + ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in sorted(last[f"{state}_by"].items()))
            for state in ("zone", "settings", "closed")))

    catalogue = os.path.join(build, "bench", "catalogue_bench")
    if os.access(catalogue, os.X_OK):
        for n in (200, 2000):
            f = catalogue_in_process(catalogue, env, n)
            print(f"catalogue in-process {n:5d} entries: per-call listing {float(f['direct_ms']):7.1f} ms   "
                  f"kept: first {float(f['first_ms']):7.1f} ms, ready {float(f['kept_ms']):6.2f} ms, "
                  f"main loop's longest stall {float(f['main_loop_worst_gap_ms']):5.2f} ms, "
                  f"longest main-thread task {float(f['main_thread_worst_task_ms']):5.3f} ms")
    embed = os.path.join(build, "embed_pages")
    with tempfile.TemporaryDirectory() as tmp:
        line = subprocess.run([embed, os.path.join(build, "pages-dist"), os.path.join(tmp, "t.cpp")],
                              capture_output=True, text=True).stdout.strip()
    print(f"pages: {line}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Soak benchmark: the program under a steady mix of work for a long time (30 minutes by default),
on a private display and home, with stand-in browsers.

Every cycle (20 s by default, actions spread evenly over it): two links dragged onto the drop zone
from a real GTK drag source, four clicked links handed over with `lark-gate URL`, two with
`gio open URL` (Lark Gate is the default handler), half of each kind matching a rule, half going
to the fallback; every other cycle Settings is opened (`lark-gate` without links, as the
application menu does) or closed, and a rule is edited with the sqlite3 shell; while Settings is
open the bench waits for it to show the edited rule.

Every N seconds (--sample, 10 by default) it samples the program's process tree (the UI, web and
network processes): PSS and private memory (USS; smaps_rollup), open descriptors (/proc/PID/fd),
threads, and the zombie children left unreaped. It reports first and last values and the least-squares slope per hour
over the whole run and over its second half (after the caches have warmed up).

Every link sent carries a unique path and is accounted for twice: the program's log must record
where it went ("<link>,<application>"; the log is followed as it is written, since it starts over
at its size limit) and the stand-in browser must have been started with it. The report lists the
links missing from either (lost = 0 when none). A drag the source reports as not dropped is not a
link sent (the display's fault, not the program's) and is counted apart.

usage: bench/soak/run.py [--minutes 30] [--preset release | --binary PATH] [--cycle 20] [--sample 10] [--json FILE]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import INVOKE_JS, Desktop, window_handle  # noqa: E402
from test_opener import exec_value  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

CONFIG = "dev.larkgate.lark-gate.app"
MATCH_HOST = "soak-match.example.com"
OTHER_HOST = "soak-other.example.org"
# Stand-in browsers: a shell that appends the link it was started with to its record file.
BROWSERS = {"soak-browser.desktop": ("matched", "Soak Browser"),
            "soak-default.desktop": ("fallback", "Soak Default")}
INSERT = ("INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, 'link', $2, $3, "
          "(SELECT COALESCE(MAX(position), 0) + 1 FROM rules))")
PROCESSES = ("lark-gate-app", "WebKitWebProces", "WebKitNetworkPr")
ZONE_AT = (1120, 860)  # away from the centred Settings window, so drops never land on it
RECORD = re.compile(r"\]\[INFO\] (\S+),(.*)$")


# -- the process tree ------------------------------------------------------------------------------

def children(pid):
    """Children started by any of the process' threads."""
    kids = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return kids
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids.extend(int(p) for p in f.read().split())
        except OSError:
            pass
    return kids


def sample_tree(root):
    """PSS (KiB), descriptors and threads summed over the program's own processes, and per process
    name; zombie children anywhere in the tree."""
    total = {"pss_kib": 0, "uss_kib": 0, "fds": 0, "threads": 0, "zombies": 0}
    by_name = {}
    todo = [root]
    while todo:
        pid = todo.pop()
        todo.extend(children(pid))
        try:
            status = Path(f"/proc/{pid}/status").read_text()
            name = Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        if "\nState:\tZ" in status:
            total["zombies"] += 1
            continue
        if name not in PROCESSES:
            continue  # an opener or a browser on its way
        try:
            rollup = {line.split(":")[0]: int(line.split()[1])
                      for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]}
            pss = rollup["Pss"]
            # PSS shares library pages among every process that maps them, other programs' too:
            # on a shared machine it moves when they start and end. Private pages are ours alone.
            uss = rollup["Private_Clean"] + rollup["Private_Dirty"]
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
        except (OSError, KeyError, ValueError, IndexError, AttributeError):
            continue
        mine = by_name.setdefault(name, {"pss_kib": 0, "uss_kib": 0, "fds": 0, "threads": 0, "count": 0})
        for key, value in (("pss_kib", pss), ("uss_kib", uss), ("fds", fds), ("threads", threads)):
            total[key] += value
            mine[key] += value
        mine["count"] += 1
    return total, by_name


def slope_per_hour(points):
    """Least-squares slope of (seconds, value) points, per hour."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    sxx = sum((t - mx) ** 2 for t, _ in points)
    return 0.0 if sxx == 0 else sum((t - mx) * (v - my) for t, v in points) / sxx * 3600


class Sampler(threading.Thread):
    def __init__(self, pid, every):
        super().__init__(daemon=True)
        self.pid, self.every = pid, every
        self.samples = []
        self.stop = threading.Event()
        self.start_time = time.monotonic()

    def run(self):
        while True:
            total, by_name = sample_tree(self.pid)
            load = float(Path("/proc/loadavg").read_text().split()[0])
            self.samples.append({"t": time.monotonic() - self.start_time, **total, "load1": load,
                                 "by_process": by_name})
            if self.stop.wait(self.every):
                return


class LogFollower(threading.Thread):
    """Collects the routing records of the program's log as it is written; the file starts over at
    its size limit, so a file shorter than what was read means a new start."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.routed = {}  # link -> application
        self.restarts = 0
        self.stop = threading.Event()
        self.offset = 0
        self.partial = b""

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < self.offset:
                    self.restarts += 1
                    self.offset, self.partial = 0, b""
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            m = RECORD.search(line.decode("utf-8", "replace"))
            if m:
                self.routed[m.group(1)] = m.group(2)

    def run(self):
        while not self.stop.wait(0.2):
            self.poll()


# -- the work --------------------------------------------------------------------------------------

class Soak:
    def __init__(self, desktop, args):
        self.desktop = desktop
        self.args = args
        self.env = desktop.env
        self.binary = Path(os.environ["LARK_GATE_BIN"])
        self.sent = []  # (kind, link, expected record)
        self.undelivered_drags = 0
        self.failures = []  # (what, detail)
        self.counts = {"drop": 0, "click": 0, "gio": 0, "settings_open": 0, "settings_close": 0, "rule_edit": 0}
        self.serial = 0
        self.settings_open = False
        self.edits = 0
        self.lag = []

    def link(self, kind, matched):
        self.serial += 1
        host = MATCH_HOST if matched else OTHER_HOST
        return f"https://{host}/soak/{kind}/{self.serial}?q=a%20b", "matched" if matched else "fallback"

    def setup(self):
        records = self.desktop.root / "records"
        records.mkdir()
        self.records = records
        apps = Path(self.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        for desktop_id, (record, name) in BROWSERS.items():
            argv = ["/bin/sh", "-c", 'printf "%s\\n" "$1" >> "$0"', records / record, "%u"]
            mime = "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n" if record == "fallback" else ""
            (apps / desktop_id).write_text("[Desktop Entry]\nType=Application\n"
                                           f"Exec={exec_value([str(a) for a in argv])}\nName={name}\n{mime}")
        # As a desktop's package tools do: GIO reads MimeType= through this cache.
        subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)
        (Path(self.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=soak-default.desktop\n"
            "x-scheme-handler/http=soak-default.desktop\n")

        self.app = self.desktop.start_app(automation=True)
        self.wid = self.app.wait_window(timeout=30)
        self.wd = self.app.attach_webdriver(timeout=30)
        self.main = self.wd.window_handle()
        self.wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=30)
        # A table of a realistic size, one rule of which decides the matched links.
        self.invoke("db_execute", {"db": "sqlite:lark-gate.db", "query": INSERT, "values": [
            "Soak", json.dumps([{"type": "domain", "value": MATCH_HOST}]), "Soak Browser"]})
        for i in range(40):
            self.invoke("db_execute", {"db": "sqlite:lark-gate.db", "query": INSERT, "values": [
                f"filler {i}", json.dumps([{"type": "host", "value": f"filler{i}.example.net"}]), "Soak Default"]})
        self.invoke("handler_set_default", {"enabled": True})
        # Moved as a window manager would; the program keeps the zone where it is put.
        self.desktop.run(["xdotool", "windowmove", self.wid, *ZONE_AT])
        deadline = time.monotonic() + 10
        while abs(self.desktop.geometry(self.wid)["x"] - ZONE_AT[0]) > 20:
            if time.monotonic() > deadline:
                raise RuntimeError("the drop zone did not move")
            time.sleep(0.1)
        self.log = LogFollower(Path(self.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log")
        self.log.start()

    def invoke(self, cmd, args):
        got = self.wd.execute_async(INVOKE_JS, cmd, args)
        if not got.get("ok"):
            raise RuntimeError(f"{cmd}: {got}")
        return got.get("value")

    def run_tool(self, what, argv, timeout=30):
        try:
            res = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.failures.append((what, f"{argv} did not end within {timeout}s"))
            return False
        if res.returncode != 0:
            self.failures.append((what, f"{argv} exited {res.returncode}: {res.stderr.strip()[-300:]}"))
            return False
        return True

    # Each action below is one step of a cycle.
    def drop(self, matched):
        url, record = self.link("drop", matched)
        source, grab = self.desktop.start_drag_source(url, x=40, y=40, timeout=30)
        try:
            geo = self.desktop.geometry(self.wid)
            self.desktop.drag(grab, (geo["x"] + geo["width"] // 2, geo["y"] + geo["height"] // 2), step=80)
            deadline = time.monotonic() + 10
            while True:
                said = source.stdout_text().split("\n")
                if any(s.startswith("drag-failed") for s in said) or time.monotonic() > deadline:
                    self.undelivered_drags += 1
                    return
                if "drag-end" in said and any(s.startswith("data-get") for s in said):
                    break
                time.sleep(0.05)
        finally:
            source.stop()
        self.sent.append(("drop", url, record))
        self.counts["drop"] += 1

    def click(self, matched):
        url, record = self.link("click", matched)
        self.sent.append(("click", url, record))
        self.counts["click"] += 1
        self.run_tool("click", [self.binary, url])

    def gio_open(self, matched):
        url, record = self.link("gio", matched)
        self.sent.append(("gio", url, record))
        self.counts["gio"] += 1
        self.run_tool("gio open", ["gio", "open", url])

    def settings(self):
        if not self.settings_open:
            if not self.run_tool("settings open", [self.binary]):
                return
            handle = window_handle(self.wd, "settings", timeout=30)
            self.wd.switch_window(handle)
            try:
                self.wd.wait_for("return document.querySelectorAll('[role=tab]').length >= 3", timeout=30)
                for el in self.wd.find_elements("css selector", "[role=tab]"):
                    if self.wd.element_text(el).strip() == "Rules":
                        self.wd.element_click(el)
                self.wd.wait_for("return document.body.innerText.includes('filler 1')", timeout=30)
            finally:
                self.wd.switch_window(self.main)
            self.settings_open = True
            self.counts["settings_open"] += 1
        else:
            # As the window manager's close button does.
            self.wd.switch_window(window_handle(self.wd, "settings", timeout=30))
            try:
                self.wd.close_window()
            finally:
                self.wd.switch_window(self.main)
            deadline = time.monotonic() + 30
            while "settings" in self.invoke("window_list", {}):
                if time.monotonic() > deadline:
                    self.failures.append(("settings close", "the window is still listed after 30 s"))
                    return
                time.sleep(0.1)
            self.settings_open = False
            self.counts["settings_close"] += 1

    def rule_edit(self):
        """Replaces the previous edit's rule by a new one and renames a filler rule, from the
        sqlite3 shell; an open Settings window must show the new rule."""
        self.edits += 1
        n = self.edits
        db = Path(self.env["XDG_CONFIG_HOME"]) / CONFIG / "lark-gate.db"
        matchers = json.dumps([{"type": "prefix", "value": f"https://edit{n}.example.net/"}]).replace("'", "''")
        sql = (f"DELETE FROM rules WHERE name = 'edited {n - 1}'; "
               f"INSERT INTO rules (name, type, matchers, application, position) VALUES "
               f"('edited {n}', 'link', '{matchers}', 'Soak Browser', 100 + {n}); "
               f"UPDATE rules SET name = 'filler {n % 40}' WHERE name = 'filler {n % 40}';")
        if not self.run_tool("rule edit", ["sqlite3", "-cmd", ".timeout 10000", str(db), sql]):
            return
        self.counts["rule_edit"] += 1
        if self.settings_open:
            self.wd.switch_window(window_handle(self.wd, "settings", timeout=30))
            try:
                self.wd.wait_for(f"return document.body.innerText.includes('edited {n}')", timeout=30)
            except WebDriverError as e:
                self.failures.append(("rule edit", f"Settings never showed 'edited {n}': {e}"))
            except Exception as e:  # the harness' timeout
                self.failures.append(("rule edit", f"Settings never showed 'edited {n}': {e}"))
            finally:
                self.wd.switch_window(self.main)

    def cycle_actions(self, cycle):
        actions = [lambda: self.drop(True), lambda: self.click(True), lambda: self.gio_open(False),
                   lambda: self.click(False), lambda: self.drop(False), lambda: self.click(True),
                   lambda: self.gio_open(True), lambda: self.click(False)]
        if cycle % 2 == 0:
            actions.insert(4, self.settings)
        else:
            actions.insert(4, self.rule_edit)
        return actions

    def run(self, seconds):
        start = time.monotonic()
        cycle = 0
        while time.monotonic() - start < seconds:
            actions = self.cycle_actions(cycle)
            slot = self.args.cycle / len(actions)
            cycle_start = start + cycle * self.args.cycle
            for i, act in enumerate(actions):
                due = cycle_start + i * slot
                now = time.monotonic()
                if now < due:
                    time.sleep(due - now)
                self.lag.append(max(0.0, time.monotonic() - due))
                try:
                    act()
                except Exception as e:  # noqa: BLE001 - counted and reported, the soak goes on
                    self.failures.append(("action", f"cycle {cycle} step {i}: {type(e).__name__}: {e}"))
                    try:
                        self.wd.switch_window(self.main)
                    except Exception:  # noqa: BLE001
                        pass
                if not self.app.running():
                    self.failures.append(("program", f"exited with {self.app.proc.exit_code()}"))
                    return
            cycle += 1

    def account(self, settle=30):
        """Waits for the last links to arrive, then lists every link missing from the log or from
        its browser's record."""
        deadline = time.monotonic() + settle
        while True:
            self.log.poll()
            got = self.recorded()
            missing = [s for s in self.sent if s[1] not in self.log.routed or s[1] not in got.get(s[2], set())]
            if not missing or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        not_logged = [(kind, url) for kind, url, _ in self.sent if url not in self.log.routed]
        not_started = [(kind, url) for kind, url, record in self.sent if url not in got.get(record, set())]
        wrong = [(kind, url, record) for kind, url, record in self.sent
                 if url in got.get("matched" if record == "fallback" else "fallback", set())]
        return not_logged, not_started, wrong

    def recorded(self):
        out = {}
        for f in self.records.iterdir():
            out[f.name] = set(f.read_text().splitlines())
        return out


def summarise(samples, key, since=0.0):
    points = [(s["t"], s[key]) for s in samples if s["t"] >= since]
    return {"first": points[0][1] if points else None, "last": points[-1][1] if points else None,
            "min": min(v for _, v in points) if points else None, "max": max(v for _, v in points) if points else None,
            "slope_per_hour": round(slope_per_hour(points), 2)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--preset", default="release")
    ap.add_argument("--cycle", type=float, default=20, help="seconds per cycle of 9 actions")
    ap.add_argument("--sample", type=float, default=10, help="seconds between samples")
    ap.add_argument("--json", help="write the samples and the report to this file")
    ap.add_argument("--binary", help="the lark-gate to run (default: the preset's)")
    args = ap.parse_args()
    binary = Path(args.binary) if args.binary else ROOT / "build" / args.preset / "lark-gate"
    if not binary.exists():
        sys.exit(f"{binary} is missing: cmake --preset {args.preset} && cmake --build --preset {args.preset}")
    os.environ["LARK_GATE_BIN"] = str(binary)

    with Desktop("bench-soak") as desktop:
        soak = Soak(desktop, args)
        soak.setup()
        sampler = Sampler(soak.app.proc.pid, args.sample)
        sampler.start()
        soak.run(args.minutes * 60)
        not_logged, not_started, wrong = soak.account()
        sampler.stop.set()
        sampler.join()
        soak.log.stop.set()
        alive = soak.app.running()
        soak.app.stop()

    samples = sampler.samples
    duration = samples[-1]["t"] if samples else 0
    half = duration / 2
    report = {
        "binary": str(binary),
        "minutes": round(duration / 60, 1),
        "samples": len(samples),
        "actions": soak.counts,
        "links_sent": len(soak.sent),
        "drags_not_dropped": soak.undelivered_drags,
        "log_restarts": soak.log.restarts,
        "lost": {"not_in_log": not_logged, "not_started": not_started, "wrong_browser": wrong},
        "failures": soak.failures,
        "program_alive_at_end": alive,
        "schedule_lag_s": {"median": sorted(soak.lag)[len(soak.lag) // 2] if soak.lag else None,
                           "max": max(soak.lag) if soak.lag else None},
        "load1": {"mean": round(sum(s["load1"] for s in samples) / max(1, len(samples)), 2),
                  "max": max((s["load1"] for s in samples), default=None)},
        "whole_run": {k: summarise(samples, k) for k in ("pss_kib", "uss_kib", "fds", "threads", "zombies")},
        "second_half": {k: summarise(samples, k, half) for k in ("pss_kib", "uss_kib", "fds", "threads", "zombies")},
        "by_process_first_last": {"first": samples[0]["by_process"] if samples else None,
                                  "last": samples[-1]["by_process"] if samples else None},
    }
    if args.json:
        Path(args.json).write_text(json.dumps({"report": report, "samples": samples}, indent=1))

    print(f"soak: {report['minutes']} min on {binary}, {len(samples)} samples every {args.sample:g} s, "
          f"load average mean {report['load1']['mean']} (max {report['load1']['max']})")
    print("actions: " + ", ".join(f"{k} {v}" for k, v in soak.counts.items())
          + f"; drags the display did not drop: {soak.undelivered_drags}")
    for label, part in (("whole run", "whole_run"), ("second half", "second_half")):
        for key, unit in (("pss_kib", "KiB"), ("uss_kib", "KiB"), ("fds", ""), ("threads", ""), ("zombies", "")):
            s = report[part][key]
            print(f"  {label:11} {key:8} first {s['first']} {unit} last {s['last']} {unit} "
                  f"(min {s['min']}, max {s['max']}) slope {s['slope_per_hour']:+.1f}/h")
    lost = len(not_logged) + len(not_started) + len(wrong)
    print(f"links sent {len(soak.sent)}; lost {lost} (not in the log {len(not_logged)}, browser not started "
          f"{len(not_started)}, wrong browser {len(wrong)}); the log started over {soak.log.restarts} times")
    for item in (not_logged + not_started + wrong)[:50]:
        print("  lost:", item)
    for what, detail in soak.failures[:50]:
        print(f"  failure ({what}): {detail}")
    print(f"program alive at the end: {alive}")
    sys.exit(0 if lost == 0 and alive and not soak.failures else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Link handler benchmark, in one run:

- `lark-gate URL` while Lark Gate runs -> the rule's application started, against `gio open URL`
  starting the same application directly as the desktop's default (the floor), alternating;
- with "Ask me" chosen, `lark-gate URL` for a link no rule matches -> the picker window mapped, and
  -> its list of applications drawn (read from the page), among --apps installed applications that
  open links and a browser with --profiles profiles;
- with --previous BUILD_DIR, the same clicked link through that build's `lark-gate` and program too,
  run in a desktop of its own beside this one (alternating), so the cost of a change (finding the
  source application and the keys held, say) shows against the build before it.

Both desktops run a window manager (xfwm4), so the focused window is there to be asked about, and
the link comes from a focused window's process as a click would.

The application is a static stand-in that notes the moment it started (bench/route/stamp_opener).

usage: bench/handler/run.py [--runs 100] [--picker-runs 30] [--apps 200] [--profiles 20] [--preset release] [--previous BUILD_DIR]
"""
import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import INVOKE_JS, Desktop, window_handle  # noqa: E402

PICKER_TITLE = "Lark Gate - Open with"


def stats(label, values):
    values = sorted(values)
    p = lambda q: values[min(len(values) - 1, int(q * len(values)))]  # noqa: E731
    print(f"{label}: p50 {statistics.median(values):7.1f} ms  p90 {p(0.9):7.1f} ms  p99 {p(0.99):7.1f} ms  "
          f"({len(values)} runs)")
    return statistics.median(values)


def routed_desktop(stack, name, build):
    """A desktop running `build`'s program with one rule to the stamp application; its env,
    launcher, stamp folder and WebDriver."""
    os.environ["LARK_GATE_BIN"] = str(build / "lark-gate")
    desktop = stack.enter_context(Desktop(name, wm=True))
    env = dict(desktop.env)
    stamps = desktop.root / "stamps"
    stamps.mkdir()
    env["LARK_GATE_STAMP_DIR"] = str(stamps)
    apps = Path(env["XDG_DATA_HOME"]) / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "stamp-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Stamp Browser\n"
        f"Exec={ROOT / 'build' / STAMP_PRESET / 'bench' / 'stamp_opener'} %u\nMimeType=x-scheme-handler/https;\n")
    # What the picker lists: many applications for web links, and a browser with many profiles.
    stamp = ROOT / 'build' / STAMP_PRESET / 'bench' / 'stamp_opener'
    for n in range(APPS):
        (apps / f"bench-app-{n:03}.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Bench App {n:03}\n"
            f"Exec={stamp} %u\nMimeType=x-scheme-handler/https;\n")
    (apps / "firefox.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Bench Firefox\n"
        f"Exec={stamp} %u\nMimeType=x-scheme-handler/https;\n")
    firefox = Path(env["HOME"]) / ".mozilla" / "firefox"
    firefox.mkdir(parents=True, exist_ok=True)
    (firefox / "profiles.ini").write_text("[General]\nStartWithLastProfile=1\nVersion=2\n\n" + "".join(
        f"[Profile{n}]\nName=profile {n:02}\nIsRelative=1\nPath=p{n:02}.bench\n\n" for n in range(PROFILES)))
    for n in range(PROFILES):
        (firefox / f"p{n:02}.bench").mkdir(exist_ok=True)
    subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=60)
    (Path(env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=stamp-browser.desktop\n")
    app = desktop.start_app(automation=True, extra_env={"LARK_GATE_STAMP_DIR": str(stamps)},
                            binary=build / "lark-gate")
    app.wait_window()
    wd = app.attach_webdriver()
    wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=10)
    got = wd.execute_async(INVOKE_JS, "db_execute", {
        "db": "sqlite:lark-gate.db",
        "query": "INSERT INTO rules (name, type, matchers, application, position) VALUES ('b', 'link', $1, "
                 "'Stamp Browser', 1)",
        "values": [json.dumps([{"type": "domain", "value": "example.com"}])]})
    assert got["ok"], got
    return desktop, env, build / "lark-gate", stamps, app, wd


STAMP_PRESET = "release"
APPS = 200
PROFILES = 20


def started_after(argv, url, env, stamps):
    before = set(os.listdir(stamps))
    t0 = time.time()
    res = subprocess.run(argv + [url], env=env, capture_output=True, timeout=30)
    if res.returncode != 0:
        sys.exit(f"{argv[0]} failed: {res.stderr.decode()}")
    deadline = time.monotonic() + 10
    while True:
        new = {n for n in os.listdir(stamps) if not n.endswith(".part")} - before
        if new:
            break
        if time.monotonic() > deadline:
            sys.exit(f"{argv[0]} {url}: the application never started")
        time.sleep(0.001)
    lines = (stamps / new.pop()).read_text().splitlines()
    if lines[-1] != url:
        sys.exit(f"{argv[0]}: the application got {lines[1:]}")
    return (float(lines[0]) - t0) * 1000


def main():
    global STAMP_PRESET, APPS, PROFILES
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--picker-runs", type=int, default=30)
    ap.add_argument("--apps", type=int, default=200, help="applications that open links, for the picker")
    ap.add_argument("--profiles", type=int, default=20, help="profiles of one browser, for the picker")
    ap.add_argument("--preset", default="release")
    ap.add_argument("--previous", help="another build folder, measured beside this one")
    args = ap.parse_args()
    STAMP_PRESET = args.preset
    APPS, PROFILES = args.apps, args.profiles
    build = ROOT / "build" / args.preset
    with contextlib.ExitStack() as stack:
        desktop, env, binary, stamps, app, wd = routed_desktop(stack, "bench-handler", build)
        previous = routed_desktop(stack, "bench-handler-previous", Path(args.previous)) if args.previous else None

        handler, before, floor, opener = [], [], [], []
        for i in range(args.runs + 5):
            url = f"https://www.example.com/{i}"
            h = started_after([str(binary)], url, env, stamps)
            b = started_after([str(previous[2])], url, previous[1], previous[3]) if previous else None
            f = started_after(["gio", "open"], url, env, stamps)
            # The last leg alone, for the account of where the time goes.
            o = started_after([str(build / "lark-gate-open"), "-a", "Stamp Browser"], url, env, stamps)
            if i >= 5:  # warm-up
                handler.append(h)
                floor.append(f)
                opener.append(o)
                if b is not None:
                    before.append(b)
        hp = stats("lark-gate URL -> application started", handler)
        if before:
            bp = stats("previous build's lark-gate URL -> application started", before)
            print(f"this build minus the previous one at p50: {hp - bp:+.1f} ms")
        fp = stats("gio open URL  -> application started", floor)
        stats("lark-gate-open -a APP URL -> application started", opener)
        print(f"ratio at p50: {hp / fp:.2f}")

        # The picker: "Ask me", then links no rule matches.
        rid = wd.execute_async(INVOKE_JS, "store_load", {"path": "settings.json"})["value"]
        wd.execute_async(INVOKE_JS, "store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "ask"})
        listed = wd.execute_async(INVOKE_JS, "handler_apps", {})["value"]
        print(f"the picker lists {len(listed)} applications and profiles")
        main = wd.window_handle()
        shown, drawn = [], []
        for i in range(args.picker_runs + 3):
            url = f"https://nomatch.example.org/{i}"
            t0 = time.monotonic()
            subprocess.run([str(binary), url], env=env, check=True, timeout=30)
            while not desktop.find_windows(PICKER_TITLE, visible_only=True):
                if time.monotonic() - t0 > 10:
                    sys.exit("the picker never showed")
                time.sleep(0.002)
            mapped = time.monotonic()
            # The link and its list on the page: polled through WebDriver, so an upper bound.
            wd.switch_window(window_handle(wd, "picker"))
            script = ("return document.querySelector('[data-testid=picker-url]')?.textContent === "
                      f"{json.dumps(url)} && document.querySelectorAll('[role=option]').length")
            while not (count := wd.execute(script)):
                if time.monotonic() - t0 > 10:
                    sys.exit("the picker never listed the applications")
            listed_at = time.monotonic()
            if count < len(listed):
                sys.exit(f"the picker listed {count} of {len(listed)}")
            if i >= 3:
                shown.append((mapped - t0) * 1000)
                drawn.append((listed_at - t0) * 1000)
            # Answered, so the next link is the one shown; the window hides with none waiting.
            taken = wd.execute_async(INVOKE_JS, "handler_picker_take", {"through": 2**53 - 1})
            assert taken.get("value") == [url], taken
            wd.switch_window(main)
            while desktop.find_windows(PICKER_TITLE, visible_only=True):
                time.sleep(0.01)
        stats("lark-gate URL -> picker mapped", shown)
        stats("lark-gate URL -> picker listing the applications", drawn)
        app.stop()
        if previous:
            previous[4].stop()


if __name__ == "__main__":
    main()

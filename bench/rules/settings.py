#!/usr/bin/env python3
"""Settings -> Rules over a large rules table: the time from the click on the Rules tab to its first
rows drawn, and the PSS (UI, web and network processes summed) that showing them adds, with
100 000 rules; the time from a scroll to the end of the page to the last rule drawn (10 000 and
100 000 rules); and, as the cold read of the count and the first page, the time from a rule written
by another client (Python's sqlite3, while Settings shows the list) to the new count shown.
The rules are written with Python's sqlite3 while the program is stopped; times are taken in the
Settings page (performance.now() to the frame that shows the rows), medians of --rounds runs.

usage: bench/rules/settings.py [--preset release] [--rounds N] [--first 100000] [--scroll 10000]
"""
import argparse
import os
import sqlite3
import statistics
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import INVOKE_JS, Desktop, window_handle  # noqa: E402

SETTINGS = {"label": "settings", "url": "settings.html", "width": 800, "height": 600,
            "title": "Lark Gate - Settings", "center": True}

# Activates the Rules tab as a pointer press does (Radix tabs take the mouse-down) and answers the
# milliseconds until a frame showing a rule row has been drawn.
FIRST_ROWS_JS = """
const [done] = arguments;
const tab = Array.from(document.querySelectorAll('[role=tab]')).find(t => t.textContent.trim() === 'Rules');
const t0 = performance.now();
tab.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: 0}));
const poll = () => {
  if (document.querySelector('tbody tr[data-rule-id]'))
    requestAnimationFrame(() => done({ms: performance.now() - t0,
      drawn: document.querySelectorAll('tbody tr').length}));
  else if (performance.now() - t0 > 120000) done({error: 'no rows after 120 s'});
  else requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
"""

# Scrolls to the end of the page and answers the milliseconds until a frame shows the last rule.
SCROLL_END_JS = """
const [last, done] = arguments;
const t0 = performance.now();
window.scrollTo(0, document.documentElement.scrollHeight);
const poll = () => {
  const rows = Array.from(document.querySelectorAll('tbody tr[data-rule-id]'));
  if (rows.some(r => r.cells[1].innerText === last))
    requestAnimationFrame(() => done({ms: performance.now() - t0, drawn: document.querySelectorAll('tbody tr').length}));
  else if (performance.now() - t0 > 60000) done({error: 'the last rule not drawn after 60 s'});
  else requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
"""


def pss_kib(pid):
    """PSS of the process and everything under it (the web and network processes), in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            children.setdefault(int(stat[stat.rindex(b")") + 2:].split()[1]), []).append(int(entry))
        except (OSError, ValueError):
            continue
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total


def fill(desktop, count):
    app = desktop.start_app()
    app.wait_window()
    app.stop()
    db = desktop.home / ".config" / "dev.larkgate.lark-gate.app" / "lark-gate.db"
    con = sqlite3.connect(db)
    con.executemany(
        "INSERT INTO rules (name, type, matchers, application, position) VALUES (?, 'link', ?, ?, ?)",
        ((f"rule {i}", f'[{{"type":"domain","value":"site{i}.example.com"}}]', f"App {i % 50}", i)
         for i in range(1, count + 1)))
    con.commit()
    con.close()


def written_elsewhere_ms(wd, desktop, count):
    """A rule added by another client while the list shows: milliseconds until the count says so."""
    db = desktop.home / ".config" / "dev.larkgate.lark-gate.app" / "lark-gate.db"
    wanted = f"{count + 1} rules"
    t0 = time.monotonic()
    con = sqlite3.connect(db)
    con.execute("INSERT INTO rules (name, type, matchers, application, position) VALUES "
                "('written elsewhere', 'link', '[]', 'App', 0)")
    con.commit()
    con.close()
    while time.monotonic() - t0 < 60:
        if wd.execute("const c = document.querySelector('[data-slot=rules-count]'); return c && c.innerText") == wanted:
            return (time.monotonic() - t0) * 1000
        time.sleep(0.01)
    sys.exit("the new count never showed")


def one_round(count, scroll, idle):
    with Desktop(f"bench-rules-settings-{count}") as desktop:
        fill(desktop, count)
        app = desktop.start_app(automation=True)
        app.wait_window()
        wd = app.attach_webdriver()
        wd.set_timeouts(script_ms=180000)
        opened = wd.execute_async(INVOKE_JS, "window_create", {"options": SETTINGS})
        if not opened.get("ok"):
            sys.exit(f"window_create: {opened}")
        wd.switch_window(window_handle(wd, "settings"))
        wd.wait_for("return document.querySelectorAll('[role=tab]').length === 4", timeout=30)
        time.sleep(idle)
        before = pss_kib(app.proc.pid)
        first = wd.execute_async(FIRST_ROWS_JS)
        if "error" in first:
            sys.exit(first["error"])
        time.sleep(idle)
        after = pss_kib(app.proc.pid)
        out = {"first_ms": first["ms"], "drawn": first["drawn"], "added_mib": (after - before) / 1024,
               "settings_mib": before / 1024}
        if scroll:
            end = wd.execute_async(SCROLL_END_JS, f"rule {count}")
            if "error" in end:
                sys.exit(end["error"])
            out["scroll_ms"], out["drawn_at_end"] = end["ms"], end["drawn"]
        out["elsewhere_ms"] = written_elsewhere_ms(wd, desktop, count)
        app.stop()
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--preset", default="release")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--first", type=int, default=100000, help="rules for the first rows and PSS")
    ap.add_argument("--scroll", type=int, default=10000, help="rules for the scroll to the end")
    ap.add_argument("--idle", type=float, default=3.0)
    args = ap.parse_args()
    os.environ.setdefault("LARK_GATE_BIN", os.path.join(ROOT, "build", args.preset, "lark-gate"))
    print(f"binary: {os.environ['LARK_GATE_BIN']}")
    firsts = [one_round(args.first, True, args.idle) for _ in range(args.rounds)]
    m = lambda rows, key: statistics.median(r[key] for r in rows)
    print(f"{args.first:7d} rules: first rows {m(firsts, 'first_ms'):7.1f} ms "
          f"({firsts[0]['drawn']} rows in the DOM), PSS added {m(firsts, 'added_mib'):6.1f} MiB "
          f"(over {m(firsts, 'settings_mib'):.1f} MiB with Settings open on General), scroll to the end "
          f"{m(firsts, 'scroll_ms'):7.1f} ms, a rule written elsewhere counted after {m(firsts, 'elsewhere_ms'):6.1f} ms; "
          f"rounds: " + ", ".join(f"{r['first_ms']:.0f} ms/+{r['added_mib']:.1f} MiB" for r in firsts))
    scrolls = [one_round(args.scroll, True, args.idle) for _ in range(args.rounds)]
    print(f"{args.scroll:7d} rules: first rows {m(scrolls, 'first_ms'):7.1f} ms, scroll to the end "
          f"{m(scrolls, 'scroll_ms'):7.1f} ms ({scrolls[0]['drawn_at_end']} rows in the DOM), PSS added "
          f"{m(scrolls, 'added_mib'):6.1f} MiB, a rule written elsewhere counted after "
          f"{m(scrolls, 'elsewhere_ms'):6.1f} ms; rounds: " + ", ".join(f"{r['scroll_ms']:.0f} ms" for r in scrolls))


if __name__ == "__main__":
    main()

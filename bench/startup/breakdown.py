#!/usr/bin/env python3
"""Where the memory sits: PSS and Private_Dirty per process (UI, web, network) and, inside each, per
kind of mapping (/proc/PID/smaps), for the drop zone only, with the Settings window open, and for the
bare WebKitGTK window (bench/bare_webkit_window). Also the differences Settings - drop zone and
program - bare window. One round: a picture of where the memory is, not a benchmark (run.py is).

Anonymous memory is told apart by its flags: JavaScriptCore's heap cages are MADV_DONTDUMP ("dd"),
its JIT pool is writable and executable, thread stacks are MAP_STACK ("nh"), glibc's thread arenas
are 64 MiB-aligned MAP_NORESERVE ("nr") groups; the rest is split into MAP_NORESERVE (mostly the
engine's own allocators) and ordinary mmaps (large malloc blocks, image and surface buffers).

usage: bench/startup/breakdown.py [--preset release] [--program BIN] [--idle S] [--settings-url URL]
                                  [--env NAME=VALUE ...]
--settings-url opens another page in the Settings window (e.g. a blank one) to see what the page
itself costs; --env sets variables for the program and the bare window alike.
"""
import argparse
import os
import re
import subprocess
import sys
import time
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (same folder: process tree, fresh home, WebDriver set-up)

KINDS = [
    "lib: WebKit + JSC", "lib: GL (Mesa, LLVM)", "lib: other", "fonts", "shared memory / GPU", "other files",
    "[heap] (main arena)", "anon: malloc thread arenas", "anon: JSC cages (dontdump)", "anon: JIT code",
    "anon: noreserve other", "anon: mmap (large blocks, buffers)", "anon: thread stacks", "[stack]", "other",
]
GL = re.compile(r"/(libLLVM|libz3|libGL|libEGL|libgbm|libglapi|libepoxy|libGLdispatch|libGLX|libdrm|libvulkan)"
                r"[^/]*$|/dri/")
FONT = re.compile(r"\.(ttf|otf|ttc|pfb|pcf(\.gz)?|woff2?)$|/fontconfig/")
SHARED = re.compile(r"^/memfd:|^/dev/shm/|^/SYSV|^/dev/dri/|^anon_inode:|^/dmabuf")
ARENA = 64 << 20


def read_smaps(pid):
    maps, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                cur = {"start": start, "end": end, "perm": head[1],
                       "name": head[5].strip() if len(head) > 5 else ""}
                maps.append(cur)
            elif head[0] == "VmFlags:":
                cur["flags"] = set(line.split()[1:])
            elif head[0] in ("Pss:", "Private_Dirty:"):
                cur[head[0][:-1]] = int(head[1])
    return maps


def classify(maps):
    """KiB of PSS and Private_Dirty per kind."""
    # Groups of adjacent anonymous mappings: a glibc arena is one 64 MiB-aligned reservation.
    group_of, groups = {}, []
    for i, m in enumerate(maps):
        if m["name"]:
            continue
        if groups and groups[-1]["end"] == m["start"] and maps[i - 1]["name"] == "":
            groups[-1]["end"] = m["end"]
            groups[-1]["members"].append(i)
        else:
            groups.append({"start": m["start"], "end": m["end"], "members": [i]})
        group_of[i] = groups[-1]
    out, items = defaultdict(lambda: [0, 0]), []
    for i, m in enumerate(maps):
        name, flags = m["name"], m.get("flags", set())
        if name:
            if "webkit2gtk" in name or "javascriptcoregtk" in name:
                kind = "lib: WebKit + JSC"
            elif GL.search(name):
                kind = "lib: GL (Mesa, LLVM)"
            elif FONT.search(name):
                kind = "fonts"
            elif SHARED.search(name):
                kind = "shared memory / GPU"
            elif ".so" in name and name.startswith("/"):
                kind = "lib: other"
            elif name == "[heap]":
                kind = "[heap] (main arena)"
            elif name.startswith("[stack"):
                kind = "[stack]"
            elif name.startswith("/"):
                kind = "other files"
            else:
                kind = "other"
        elif "dd" in flags:
            kind = "anon: JSC cages (dontdump)"
        elif "x" in m["perm"]:
            kind = "anon: JIT code"
        elif "nh" in flags:
            kind = "anon: thread stacks"
        elif "nr" in flags:
            g = group_of[i]
            aligned = g["start"] % ARENA == 0 and g["end"] - g["start"] <= ARENA
            kind = "anon: malloc thread arenas" if aligned else "anon: noreserve other"
        else:
            kind = "anon: mmap (large blocks, buffers)"
        out[kind][0] += m.get("Pss", 0)
        out[kind][1] += m.get("Private_Dirty", 0)
        items.append((m.get("Pss", 0), m.get("Private_Dirty", 0), kind,
                      f"{name or m['perm']} ({(m['end'] - m['start']) >> 10} KiB mapped)"))
    return out, items


def role(pid, root):
    if pid == root:
        return "UI"
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return None
    return {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(comm, comm)


def snapshot(root):
    """{role: {kind: [pss, private_dirty]}} for the process tree under root; web processes counted."""
    shot, count, items = {}, 0, {}
    for pid in run.tree(root):
        r = role(pid, root)
        try:
            kinds, mine = classify(read_smaps(pid))
        except OSError:
            continue
        count += r == "web"
        items.setdefault(r, []).extend(mine)
        into = shot.setdefault(r, defaultdict(lambda: [0, 0]))
        for k, (pss, dirty) in kinds.items():
            into[k][0] += pss
            into[k][1] += dirty
    shot["_web_processes"] = count
    shot["_items"] = items
    return shot


def table(title, shot, minus=None):
    roles = [r for r in ("UI", "web", "network") if r in shot or (minus and r in minus)]
    roles += sorted(r for r in shot if r not in roles and not r.startswith("_"))

    def value(r, k, col):
        v = shot.get(r, {}).get(k, [0, 0])[col]
        return v - (minus.get(r, {}).get(k, [0, 0])[col] if minus else 0)

    sign = "+" if minus else ""
    print(f"\n{title}  (MiB; PSS / Private_Dirty; web processes: {shot['_web_processes']})")
    print(f"{'kind':38s}" + "".join(f"{r:>18s}" for r in roles) + f"{'total':>18s}")
    for k in KINDS + ["total"]:
        kinds = KINDS if k == "total" else [k]
        cells = [(sum(value(r, x, 0) for x in kinds), sum(value(r, x, 1) for x in kinds)) for r in roles]
        tot = (sum(c[0] for c in cells), sum(c[1] for c in cells))
        if k != "total" and all(abs(c[0]) < 52 and abs(c[1]) < 52 for c in cells):
            continue
        print(f"{k:38s}" + "".join(f"{c[0] / 1024:{sign}9.1f}/{c[1] / 1024:{sign}7.1f} " for c in cells + [tot]))


def largest(title, shot, n):
    for r, items in shot["_items"].items():
        print(f"\n{title}, {r}: the {n} largest mappings by PSS (MiB, PSS / Private_Dirty)")
        for pss, dirty, kind, label in sorted(items, reverse=True)[:n]:
            print(f"  {pss / 1024:7.1f} / {dirty / 1024:6.1f}  {kind:36s} {label}")


def program_states(program, env, idle, settings_url):
    home, env = run.fresh_home(env)
    port, driver_port = run.free_port(), run.free_port()
    env = dict(env, LARK_GATE_AUTOMATION="1", WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{port}")
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wd = run.WebDriver(f"http://127.0.0.1:{driver_port}")
        wd.wait_until_up(timeout=10)
        wd.new_session({}, timeout=30)
        wd.set_timeouts(script_ms=120000)
        wd.wait_for("return !!(window.__LARK_GATE__ && document.readyState === 'complete')", timeout=30)
        time.sleep(idle)
        zone = snapshot(proc.pid)
        run.open_settings(wd, dict(run.SETTINGS, url=settings_url))
        if settings_url == run.SETTINGS["url"]:
            wd.wait_for("return document.readyState === 'complete' && !!document.querySelector('[role=tablist]')",
                        timeout=30)
        time.sleep(idle)
        return zone, snapshot(proc.pid)
    finally:
        run.stop(driver)
        run.stop(proc)
        run.shutil.rmtree(home, ignore_errors=True)


def bare_state(bare, env, idle):
    home, env = run.fresh_home(env)
    proc = subprocess.Popen([bare], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        time.sleep(idle + 2)
        return snapshot(proc.pid)
    finally:
        run.stop(proc)
        run.shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--preset", default="release")
    ap.add_argument("--program", help="the program to look at (default: the preset's lark-gate)")
    ap.add_argument("--idle", type=float, default=8.0)
    ap.add_argument("--settings-url", default=run.SETTINGS["url"])
    ap.add_argument("--top", type=int, default=0, help="also list the N largest mappings per process")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    args = ap.parse_args()
    build = os.path.join(run.ROOT, "build", args.preset)
    program = os.path.abspath(args.program or os.path.join(build, "lark-gate"))
    bare = os.path.join(build, "bench", "bare_webkit_window")

    env = dict(os.environ, **dict(e.split("=", 1) for e in args.env))
    with run.session(env):
        zone, settings = program_states(program, env, args.idle, args.settings_url)
        base = bare_state(bare, env, args.idle)
    print(f"program: {program}  idle {args.idle:g} s  env: {' '.join(args.env) or '-'}")
    table("drop zone only", zone)
    table(f"Settings open ({args.settings_url})", settings)
    table("bare WebKitGTK window", base)
    table("Settings open - drop zone only", settings, zone)
    table("drop zone only - bare window", zone, base)
    if args.top:
        for title, shot in (("drop zone only", zone), ("Settings open", settings), ("bare window", base)):
            largest(title, shot, args.top)


if __name__ == "__main__":
    main()

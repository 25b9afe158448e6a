"""Wayland desktops for end-to-end tests: real compositors, started headless.

SwayDesktop is sway (wlroots, layer shell) on its headless backend with the pixman renderer;
WestonDesktop is weston's headless backend with XWayland, which offers no layer shell. Both keep
the Desktop's private D-Bus bus and temporary HOME.

sway refuses to run as root, so as root the compositor, the bus, the program and every tool run
as an ordinary user (SESSION_USER, created when missing) through runuser; the temporary HOME and
runtime folder (mode 0700) are that user's. Screenshots come from grim, the compositor's state
from swaymsg.
"""

import json
import os
import pwd
import re
import shutil
import subprocess
import time
from pathlib import Path

from harness import APP_TITLE, E2E_DIR, PYTHON, Desktop, HarnessError, HarnessTimeout, app_binary, wait_for

SESSION_USER = "lark-gate-e2e"
OUTPUT_SIZE = (1280, 800)
# What the full-screen client paints, and the desktop's background.
FILL = (0, 200, 0)
BACKGROUND = (40, 60, 120)


def session_user():
    """The ordinary user sessions run as when we are root; None to run as ourselves."""
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam(SESSION_USER)
    except KeyError:
        pass
    res = subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                          "--shell", "/usr/sbin/nologin", SESSION_USER], capture_output=True, text=True)
    try:  # another run may have made it meanwhile
        return pwd.getpwnam(SESSION_USER)
    except KeyError:
        raise HarnessError(f"cannot create the user {SESSION_USER}: {res.stderr.strip()}") from None


def read_ppm(data):
    """(width, height, rgb bytes) of a binary PPM (P6, maxval 255), as grim writes it."""
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    if not m:
        raise HarnessError(f"not a PPM grim would write: {data[:20]!r}")
    width, height = int(m.group(1)), int(m.group(2))
    return width, height, data[m.end():m.end() + width * height * 3]


class Shot:
    """A screenshot's pixels."""

    def __init__(self, data):
        self.width, self.height, self.rgb = read_ppm(data)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def share(self, rect, colour, tolerance=8):
        """The share of pixels in rect (x, y, w, h) that have this colour."""
        x0, y0, w, h = rect
        same = total = 0
        for y in range(max(y0, 0), min(y0 + h, self.height)):
            for x in range(max(x0, 0), min(x0 + w, self.width)):
                total += 1
                same += all(abs(a - b) <= tolerance for a, b in zip(self.pixel(x, y), colour))
        return same / total if total else 0.0


class WaylandDesktop(Desktop):
    """A Desktop whose display is a Wayland compositor instead of Xvfb."""

    def __init__(self, name):
        super().__init__(name)
        self.user = session_user()
        self.wayland_display = None

    # -- running as the session's user -----------------------------------
    def as_user(self, argv):
        argv = [str(a) for a in argv]
        if self.user is None:
            return argv
        # -p: the Desktop's environment (HOME, XDG folders) as it is.
        return ["runuser", "-p", "-u", self.user.pw_name, "--", *argv]

    def spawn(self, name, argv, extra_env=None, env=None, pass_fds=(), stdout=None):
        return super().spawn(name, self.as_user(argv), extra_env=extra_env, env=env, pass_fds=pass_fds,
                             stdout=stdout)

    def run(self, argv, timeout=10, check=True):
        return super().run(self.as_user(argv), timeout=timeout, check=check)

    def _make_home(self):
        super()._make_home()
        for var in ("GDK_BACKEND", "DISPLAY"):
            self.env.pop(var, None)
        if self.user is not None:
            for path in [self.root, *self.root.rglob("*")]:
                os.chown(path, self.user.pw_uid, self.user.pw_gid)
        self.bin = self._reachable_programs()

    def _reachable_programs(self):
        """The program's folder, or a copy of it the session's user can run (a checkout under
        /root is out of its reach)."""
        folder = app_binary().parent
        if self.user is None or self._user_can_run(app_binary()):
            return folder
        copy = self.root / "bin"
        copy.mkdir()
        for name in ("lark-gate", "lark-gate-app", "lark-gate-open"):
            shutil.copy2(folder / name, copy / name)
        for path in [copy, *copy.iterdir()]:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        return copy

    def _user_can_run(self, path, test="-x"):
        return subprocess.run(["runuser", "-u", self.user.pw_name, "--", "test", test, str(path)],
                              capture_output=True).returncode == 0

    def start_app(self, args=(), extra_env=None, automation=False, name="app", binary=None):
        return super().start_app(args, extra_env, automation, name, binary or self.bin / "lark-gate")

    def start_python(self, name, script, *args):
        """One of the tests' own clients (a Python file beside this one), run by the session's user."""
        source = E2E_DIR / script
        if self.user is not None and not self._user_can_run(source, "-r"):
            copy = self.root / script
            shutil.copy2(source, copy)
            os.chown(copy, self.user.pw_uid, self.user.pw_gid)
            source = copy
        return self.spawn(name, [PYTHON, source, *args])

    def wait_for_socket(self, proc, pattern, what, timeout=15):
        runtime = Path(self.env["XDG_RUNTIME_DIR"])
        deadline = time.monotonic() + timeout
        while True:
            found = sorted(p.name for p in runtime.glob(pattern) if not p.name.endswith(".lock"))
            if found:
                return found[0]
            if not proc.running():
                raise HarnessError(f"{what} exited with {proc.exit_code()}: {proc.stderr_text()[-2000:]}")
            if time.monotonic() > deadline:
                raise HarnessTimeout(f"{what}: no socket after {timeout}s; see {proc.stderr_path}")
            time.sleep(0.05)

    def wait_for(self, check, what, timeout=15):
        return wait_for(check, what, timeout)

    def write_home_file(self, parts, text):
        """Write a file under the temporary HOME as the session's user would have."""
        path = self.root.joinpath(*parts)
        missing = [p for p in [path.parent, *path.parent.parents] if not p.exists()]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if self.user is not None:
            for p in [path, *missing]:
                os.chown(p, self.user.pw_uid, self.user.pw_gid)
        return path

    def log_text(self):
        path = Path(self.env["XDG_STATE_HOME"]) / "dev.larkgate.lark-gate.app" / "Lark Gate.log"
        return path.read_text(errors="replace") if path.exists() else ""


class SwayDesktop(WaylandDesktop):
    """sway 1.7 headless: one output, HEADLESS-1, at OUTPUT_SIZE."""

    def _start_x(self):
        config = self.root / "sway.conf"
        width, height = OUTPUT_SIZE
        config.write_text(
            f"output HEADLESS-1 resolution {width}x{height} position 0 0\n"
            "xwayland disable\n"
            "default_border none\n"
            "focus_follows_mouse no\n")
        if self.user is not None:
            os.chown(config, self.user.pw_uid, self.user.pw_gid)
        proc = self.spawn("sway", ["sway", "--config", config], extra_env={
            "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"})
        self.wayland_display = self.wait_for_socket(proc, "wayland-*", "sway")
        self.env["SWAYSOCK"] = str(Path(self.env["XDG_RUNTIME_DIR"]) / self.wait_for_socket(
            proc, "sway-ipc.*.sock", "sway"))
        self.env["WAYLAND_DISPLAY"] = self.wayland_display
        self.wait_for(lambda: self.outputs(), "sway's output")

    def swaymsg(self, *args, kind="command"):
        res = self.run(["swaymsg", "--raw", "-t", kind, *args], check=False)
        if res.returncode != 0:
            raise HarnessError(f"swaymsg {' '.join(args)}: {res.stdout.strip()} {res.stderr.strip()}")
        reply = json.loads(res.stdout) if res.stdout.strip() else None
        if kind == "command" and not all(r.get("success") for r in reply or []):
            raise HarnessError(f"swaymsg {' '.join(args)}: {reply}")
        return reply

    def outputs(self):
        return [o for o in self.swaymsg(kind="get_outputs") if o.get("active")]

    def tree(self):
        return self.swaymsg(kind="get_tree")

    def windows(self):
        """Every toplevel in sway's tree, with the workspace it is on."""
        found = []

        def walk(node, workspace):
            if node.get("type") == "workspace":
                workspace = node.get("name")
            if node.get("pid") and node.get("type") in ("con", "floating_con"):
                found.append({**node, "workspace": workspace})
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child, workspace)

        walk(self.tree(), None)
        return found

    def shot(self, name, output=None):
        """A grim screenshot (of one output, or all), kept as PPM in the artefacts."""
        argv = ["grim", "-t", "ppm"] + (["-o", output] if output else []) + ["-"]
        res = subprocess.run(self.as_user(argv), env=self.env, capture_output=True, timeout=20)
        if res.returncode != 0:
            raise HarnessError(f"grim: {res.stderr.decode(errors='replace').strip()}")
        (self.artefacts / f"{name}.ppm").write_bytes(res.stdout)
        return Shot(res.stdout)

    def start_fill(self, name, workspace):
        """A full-screen client painted FILL on the given workspace; returns its process."""
        self.swaymsg(f"workspace {workspace}")
        proc = self.start_python(name, "fill_window.py", "--title", name,
                                 "--colour", "%02x%02x%02x" % FILL)
        self.wait_for(lambda: any(w.get("name") == name and w.get("visible") for w in self.windows()),
                      f"the full-screen client {name}")
        self.swaymsg(f"[title=\"^{name}$\"] fullscreen enable")
        self.wait_for(lambda: any(w.get("name") == name and w.get("fullscreen_mode") for w in self.windows()),
                      f"{name} full screen")
        return proc


class WestonDesktop(WaylandDesktop):
    """weston 10 headless with XWayland (started lazily by weston for the first X client)."""

    def _start_x(self):
        width, height = OUTPUT_SIZE
        proc = self.spawn("weston", ["weston", "--backend=headless-backend.so", "--xwayland", "--idle-time=0",
                                     f"--width={width}", f"--height={height}", "--socket=wayland-lark"])
        self.wayland_display = self.wait_for_socket(proc, "wayland-lark", "weston")
        self.env["WAYLAND_DISPLAY"] = self.wayland_display
        pattern = re.compile(r"xserver listening on display (:\d+)")
        number = self.wait_for(lambda: pattern.search(proc.stdout_text() + proc.stderr_text()),
                               "weston's X display")
        self.display = number.group(1)
        self.env["DISPLAY"] = self.display



def zone_rect(x, y, size=100):
    return (x, y, size, size)


def centred(size=100):
    width, height = OUTPUT_SIZE
    return ((width - size) // 2, (height - size) // 2)


__all__ = ["SwayDesktop", "WestonDesktop", "Shot", "FILL", "OUTPUT_SIZE", "APP_TITLE", "zone_rect", "centred"]

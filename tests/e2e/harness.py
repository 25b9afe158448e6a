"""End-to-end harness for Lark Gate.

A Desktop is a private X server (Xvfb), a private D-Bus session bus and a
throw-away HOME with its own XDG folders. Apps, the WebDriver driver and the
drag source run inside it; closing the Desktop ends every process it started,
including orphans, so a failing test leaves nothing behind.

Environment:
  LARK_GATE_BIN         app binary (default <repo>/build/dev/lark-gate)
  LARK_GATE_ARTEFACTS   root folder for logs and screenshots
                        (default <repo>/build/e2e-artefacts); each Desktop
                        writes into <root>/<name>/
  LARK_GATE_E2E_KEEP_HOME=1  keep the temporary HOME to look at afterwards

A real desktop, where a test needs one:
    Desktop(name, wm=True)        xfwm4 manages the windows, its compositor on
    Desktop(name, monitors=[(1280, 1024), (1280, 1024)])
                                  Xorg's dummy driver with one RandR output per
                                  monitor, left to right; desktop.unplug(1)
                                  takes the second one away while apps run,
                                  desktop.plug(1) brings it back

Typical use:
    with Desktop("my-test") as desktop:
        app = desktop.start_app(automation=True)
        wid = app.wait_window()
        wd = app.attach_webdriver()          # webdriver.WebDriver with a session
        wd.execute("return location.href")
        source, grab = desktop.start_drag_source("https://example.com/")
        desktop.drag(grab, (x, y))
        desktop.screenshot("after-drop")
    # Tests reach the private bus via desktop.bus_address / desktop.gdbus_call().
"""

import atexit
import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from webdriver import WebDriver, WebDriverError

E2E_DIR = Path(__file__).resolve().parent
REPO_ROOT = E2E_DIR.parents[1]
APP_TITLE = "Lark Gate"
APP_ORIGIN = "lark-gate://localhost"
SCREEN_SIZE = (1280, 1024)
PYTHON = sys.executable  # the runner is started with Debian's python3

# Variables that would let a child talk to the developer's real session.
_HOST_SESSION_VARS = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
    "SESSION_MANAGER", "XDG_SESSION_ID", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
    "XDG_CACHE_HOME", "DESKTOP_SESSION", "GNOME_SETUP_DISPLAY", "HOME",
    "WEBKIT_INSPECTOR_SERVER", "LARK_GATE_AUTOMATION",
)

# What a test desktop keeps of the system's data folders (XDG_DATA_DIRS): everything but the
# installed applications.
SYSTEM_DATA_DIRS = ("/usr/local/share", "/usr/share")
SYSTEM_DATA = ("glib-2.0", "mime", "icons", "themes", "fonts", "pixmaps", "dbus-1")

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36


# Calls a bridge command from the page through WebDriver's async script; answers {ok, value} or {ok, error}.
INVOKE_JS = """
const [cmd, args, done] = arguments;
window.__LARK_GATE__.invoke(cmd, args).then(
  value => done({ok: true, value}),
  error => done({ok: false, error}));
"""


class HarnessError(Exception):
    pass


class HarnessTimeout(HarnessError):
    pass


def wait_for(check, what, timeout=10):
    """The first true value check() returns, polled until timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessTimeout(f"{what}: not there after {timeout}s")
        time.sleep(0.05)


# Tool -> Debian package, for a clear message when a machine lacks one.
REQUIRED_TOOLS = {
    "Xvfb": "xvfb",
    "xdotool": "xdotool",
    "xprop": "x11-utils",
    "xwininfo": "x11-utils",
    "import": "imagemagick",
    "dbus-daemon": "dbus-daemon",
    "gdbus": "libglib2.0-bin",
    "WebKitWebDriver": "webkit2gtk-driver",
    "xcompmgr": "xcompmgr",
}
# Only for the desktops that ask for them.
WM_TOOLS = {"xfwm4": "xfwm4"}
MONITOR_TOOLS = {"Xorg": "xserver-xorg-core", "xrandr": "x11-xserver-utils", "gtf": "x11-xserver-utils"}
DUMMY_DRIVER = Path("/usr/lib/xorg/modules/drivers/dummy_drv.so")


def check_tools(extra=None):
    tools = {**REQUIRED_TOOLS, **(extra or {})}
    missing = {tool: pkg for tool, pkg in tools.items() if shutil.which(tool) is None}
    if missing:
        raise HarnessError("missing tools: " + ", ".join(f"{t} (apt package {p})" for t, p in missing.items()))


def app_binary():
    return Path(os.environ.get("LARK_GATE_BIN") or REPO_ROOT / "build" / "dev" / "lark-gate")


def artefacts_root():
    return Path(os.environ.get("LARK_GATE_ARTEFACTS") or REPO_ROOT / "build" / "e2e-artefacts")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _child_setup():
    # If the test process is killed outright, its direct children go too.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _read_line(fd, timeout, what):
    """Read one line from a pipe fd without blocking past the deadline."""
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise HarnessTimeout(f"{what}: no line within {timeout}s (got {data!r})")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise HarnessError(f"{what}: pipe closed before a line arrived (got {data!r})")
            data += chunk
    return data.decode().strip()


class Proc:
    """A child in its own process group, logging to files in the artefacts folder.

    The leader is not reaped until stop(), so its process-group id cannot be
    reused and killpg() can only hit processes we started.
    """

    def __init__(self, name, argv, env, log_dir, pass_fds=(), stdout=None):
        self.name = name
        self.argv = [str(a) for a in argv]
        self.stdout_path = Path(log_dir) / f"{name}.stdout.log"
        self.stderr_path = Path(log_dir) / f"{name}.stderr.log"
        out = stdout if stdout is not None else open(self.stdout_path, "wb")
        err = open(self.stderr_path, "wb")
        try:
            self.popen = subprocess.Popen(
                self.argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                pass_fds=pass_fds, start_new_session=True, preexec_fn=_child_setup)
        finally:
            if stdout is None:
                out.close()
            err.close()
        self.pid = self.popen.pid
        self._code = None
        self._reaped = False

    def exit_code(self):
        """Exit code if the process has ended (negative signal number if killed), else None."""
        if self._code is not None or self._reaped:
            return self._code
        try:
            info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return self._code
        if info is None or info.si_pid == 0:
            return None
        if info.si_code == os.CLD_EXITED:
            self._code = info.si_status
        else:
            self._code = -info.si_status
        return self._code

    def running(self):
        return self.exit_code() is None

    def wait_exit(self, timeout):
        """Wait for the process to end; return its exit code or raise HarnessTimeout."""
        deadline = time.monotonic() + timeout
        while True:
            code = self.exit_code()
            if code is not None:
                return code
            if time.monotonic() >= deadline:
                raise HarnessTimeout(f"{self.name} (pid {self.pid}) still running after {timeout}s")
            time.sleep(0.02)

    def stop(self, grace=3.0):
        """End the whole process group: SIGTERM, then SIGKILL after `grace` seconds."""
        if self._reaped:
            return self._code
        if self.running():
            self._signal_group(signal.SIGTERM)
            try:
                self.wait_exit(grace)
            except HarnessTimeout:
                pass
        # Helpers left in the group (e.g. web processes) go with their leader.
        self._signal_group(signal.SIGKILL)
        self.popen.wait()
        self._reaped = True
        if self._code is None:
            self._code = self.popen.returncode
        return self._code

    def _signal_group(self, sig):
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stdout_text(self):
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""


_live_desktops = set()
_ROOT_PREFIX = "lark-e2e-"


def _sweep_dead_roots():
    """Remove temporary HOMEs left by runs that were killed outright."""
    for root in Path(tempfile.gettempdir()).glob(_ROOT_PREFIX + "*"):
        try:
            os.kill(int((root / "owner.pid").read_text()), 0)
        except ProcessLookupError:
            shutil.rmtree(root, ignore_errors=True)
        except (OSError, ValueError):
            pass


@atexit.register
def _close_leftovers():
    for d in list(_live_desktops):
        d.close()


class Desktop:
    """Private X display + D-Bus session bus + temporary HOME. Use as a context manager."""

    def __init__(self, name, size=SCREEN_SIZE, compositor=False, wm=False, monitors=None, first_run=False):
        self.name = re.sub(r"[^A-Za-z0-9_.-]+", "_", name)
        # Without first_run the home is one Lark Gate has started in before: its welcome card,
        # which opens Settings on the very first start, is behind it.
        self.first_run = first_run
        # Monitors stand side by side, the first at the left; the screen holds them all.
        self.monitors = [tuple(m) for m in monitors] if monitors else None
        self.size = (sum(w for w, _ in self.monitors), max(h for _, h in self.monitors)) if monitors else size
        self.compositor = compositor
        self.wm = wm
        self.artefacts = artefacts_root() / self.name
        self.procs = []
        self.root = None
        self.display = None
        self.bus_address = None
        self.env = None
        self.marker = uuid.uuid4().hex

    # -- lifecycle -------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        # Orphans (e.g. services the bus spawned) get re-parented to us, so we can reap them.
        _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        check_tools({**(WM_TOOLS if self.wm else {}), **(MONITOR_TOOLS if self.monitors else {})})
        if self.monitors and not DUMMY_DRIVER.exists():
            raise HarnessError(f"missing {DUMMY_DRIVER} (apt package xserver-xorg-video-dummy)")
        if self.wm and self.compositor:
            raise HarnessError("xfwm4 composites itself: ask for wm or compositor, not both")
        if self.artefacts.exists():
            shutil.rmtree(self.artefacts)
        self.artefacts.mkdir(parents=True)
        _live_desktops.add(self)
        try:
            self._make_home()
            self._make_system_data()
            if self.monitors:
                self._start_xorg()
            else:
                self._start_x()
            self._start_bus()
            if self.compositor:
                self._start_compositor()
            if self.wm:
                self._start_wm()
        except BaseException:
            self.close()
            raise

    def _make_home(self):
        _sweep_dead_roots()
        self.root = Path(tempfile.mkdtemp(prefix=_ROOT_PREFIX))
        (self.root / "owner.pid").write_text(str(os.getpid()))
        home = self.root / "home"
        dirs = {
            "HOME": home,
            "XDG_CONFIG_HOME": home / ".config",
            "XDG_DATA_HOME": home / ".local" / "share",
            "XDG_STATE_HOME": home / ".local" / "state",
            "XDG_CACHE_HOME": home / ".cache",
            "XDG_RUNTIME_DIR": self.root / "runtime",
        }
        for path in dirs.values():
            path.mkdir(parents=True, exist_ok=True)
        os.chmod(dirs["XDG_RUNTIME_DIR"], 0o700)
        if not self.first_run:
            config = dirs["XDG_CONFIG_HOME"] / "dev.larkgate.lark-gate.app"
            config.mkdir(mode=0o700)
            (config / "first-run.json").write_text('{\n  "card": "dismissed"\n}')
        env = {k: v for k, v in os.environ.items() if k not in _HOST_SESSION_VARS}
        env.update({k: str(v) for k, v in dirs.items()})
        env.update({
            "GDK_BACKEND": "x11",
            # Keep GTK from spawning an accessibility bus that outlives the test.
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "LARK_E2E_RUN": self.marker,
        })
        self.env = env
        self.home = home

    def _make_system_data(self):
        # The system's data folders without its applications: an installed browser (or any other
        # handler) must not take part in a test that did not put it there. GIO, GTK and WebKit
        # still find their schemas, MIME database, icons, themes and fonts; the bus its services.
        # Made after _make_home, so nothing that walks the home (a chown) follows these links.
        dirs = []
        for i, base in enumerate(SYSTEM_DATA_DIRS):
            mirror = self.root / "system-data" / str(i)
            mirror.mkdir(parents=True)
            for name in SYSTEM_DATA:
                if (Path(base) / name).exists():
                    (mirror / name).symlink_to(Path(base) / name)
            dirs.append(str(mirror))
        self.env["XDG_DATA_DIRS"] = ":".join(dirs)

    def _start_x(self):
        r, w = os.pipe()
        try:
            proc = self.spawn("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0",
                                       f"{self.size[0]}x{self.size[1]}x24", "-nolisten", "tcp",
                                       "-noreset"], pass_fds=(w,), env=self.env)
            os.close(w)
            w = None
            number = _read_line(r, 15, "Xvfb -displayfd")
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        if not number.isdigit():
            raise HarnessError(f"Xvfb gave a strange display number {number!r}; see {proc.stderr_path}")
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display

    def _start_xorg(self):
        """Xorg with the dummy driver: real RandR outputs (DUMMY0, DUMMY1, ...), which GTK
        lists as monitors, unlike Xvfb's single output or a bare `xrandr --setmonitor`."""
        width, height = self.size
        conf = self.root / "xorg.conf"
        conf.write_text(f"""\
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam {max(64 * 1024, width * height * 4 // 1024 * 2)}
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual {width} {height}
  EndSubSection
EndSection
""")
        r, w = os.pipe()
        try:
            proc = self.spawn("xorg", ["Xorg", "-displayfd", str(w), "-config", conf,
                                       "-logfile", self.artefacts / "xorg.log", "-nolisten", "tcp",
                                       "-noreset", "-keeptty", "-novtswitch"],
                              pass_fds=(w,), env=self.env)
            os.close(w)
            w = None
            number = _read_line(r, 30, "Xorg -displayfd")
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        if not number.isdigit():
            raise HarnessError(f"Xorg gave a strange display number {number!r}; see {proc.stderr_path}")
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display
        x = 0
        for index, (w_, h_) in enumerate(self.monitors):
            self._output_on(index, w_, h_, x)
            x += w_
        self._plugged_in = set(range(len(self.monitors)))
        self._probe_outputs()

    def _probe_outputs(self):
        # The dummy driver says an output is connected once it has a mode, but clients that read
        # the server's current state (GTK does) see that only after someone asks it to probe.
        self.run(["xrandr", "--query"])
        self.run(["xrandr", "--output", "DUMMY0", "--primary"])

    def _output_on(self, index, width, height, x):
        output = f"DUMMY{index}"
        name = f"lark-{width}x{height}"
        if name not in self.run(["xrandr"]).stdout:
            # gtf prints: Modeline "1280x1024_60.00"  108.88  1280 1360 ... -HSync +Vsync
            line = next(l for l in self.run(["gtf", width, height, 60]).stdout.splitlines()
                        if "Modeline" in l)
            self.run(["xrandr", "--newmode", name, *line.split()[2:]])
        self.run(["xrandr", "--addmode", output, name], check=False)  # fails once it has it
        self.run(["xrandr", "--output", output, "--mode", name, "--pos", f"{x}x0"])

    def unplug(self, index):
        """Take monitor `index` away, as pulling its cable would; those right of it move left
        and the screen shrinks to what is left, as a desktop's display settings do."""
        self._plugged(index, False)

    def plug(self, index):
        """Bring back monitor `index` that unplug() took away, at its place in the row."""
        self._plugged(index, True)

    def _plugged(self, index, on):
        if not self.monitors or not 0 <= index < len(self.monitors):
            raise HarnessError(f"no monitor {index}")
        if on == (index in self._plugged_in):
            raise HarnessError(f"monitor {index} is already {'plugged in' if on else 'unplugged'}")
        if on:
            self._plugged_in.add(index)
        else:
            self.run(["xrandr", "--output", f"DUMMY{index}", "--off"])
            self._plugged_in.discard(index)
        row = [i for i in range(len(self.monitors)) if i in self._plugged_in]
        size = (sum(self.monitors[i][0] for i in row), max(self.monitors[i][1] for i in row))
        # The screen grows before an output may reach past it, and shrinks once none does.
        if on:
            self.run(["xrandr", "--fb", f"{max(size[0], self.size[0])}x{max(size[1], self.size[1])}"])
        x = 0
        for i in row:
            if i == index:
                self._output_on(i, *self.monitors[i], x)
            else:
                self.run(["xrandr", "--output", f"DUMMY{i}", "--pos", f"{x}x0"])
            x += self.monitors[i][0]
        self.run(["xrandr", "--fb", f"{size[0]}x{size[1]}"])
        self.size = size
        self._probe_outputs()

    def monitor_geometries(self):
        """Active monitors as {output: (x, y, width, height)}, as the X server lists them."""
        out = self.run(["xrandr", "--listmonitors"]).stdout
        found = {}
        for m in re.finditer(r"(\S+)\s+(\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+)\s+(\S+)\s*$", out, re.M):
            _, w_, h_, x, y, output = m.groups()
            found[output] = (int(x), int(y), int(w_), int(h_))
        return found

    def _start_wm(self):
        """xfwm4 with its compositor: it sets _NET_ACTIVE_WINDOW, frames and places windows, and
        composites translucent ones. Its settings daemon runs on this Desktop's bus."""
        for daemon in sorted(Path("/usr/lib").glob("*/xfce4/xfconf/xfconfd")):
            self.spawn("xfconfd", [daemon])
            break
        proc = self.spawn("xfwm4", ["xfwm4", "--compositor=on", "--vblank=off"])

        def managed():
            res = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW"], check=False)
            return "window id" in res.stdout and "_NET_ACTIVE_WINDOW(WINDOW)" in res.stdout

        def alive_and(check):
            if not proc.running():
                raise HarnessError(f"xfwm4 exited with {proc.exit_code()}: {proc.stderr_text()[-2000:]}")
            return check()

        wait_for(lambda: alive_and(managed), "xfwm4 managing the screen", timeout=20)
        # Apps pick their visual at start-up, so the compositor must own its selection first.
        wait_for(lambda: alive_and(self.composited), "xfwm4's compositor", timeout=20)

    def composited(self):
        """Whether a compositing manager owns this screen's selection."""
        res = self.run([PYTHON, "-c", "import gi; gi.require_version('Gdk', '3.0');"
                        "from gi.repository import Gdk;"
                        "print(Gdk.Screen.get_default().is_composited())"], check=False)
        return res.stdout.strip() == "True"

    def active_window(self):
        """The window _NET_ACTIVE_WINDOW names (None when none is), as the window manager says."""
        res = self.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
        m = re.search(r"window id # (0x[0-9a-f]+)", res.stdout)
        wid = int(m.group(1), 16) if m else 0
        return wid or None

    def _start_bus(self):
        # --nofork keeps the daemon our direct child, so stop() can wait for it.
        socket_path = Path(self.env["XDG_RUNTIME_DIR"]) / "bus"
        r, w = os.pipe()
        try:
            self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                f"--address=unix:path={socket_path}"], stdout=w)
            os.close(w)
            w = None
            self.bus_address = _read_line(r, 10, "dbus-daemon --print-address")
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    def _start_compositor(self):
        proc = self.spawn("xcompmgr", ["xcompmgr"])
        # Apps pick their visual at start-up, so the compositor must own its selection
        # first; xcompmgr names the window it claims it with.
        self.wait_window("xcompmgr", timeout=5, proc=proc, visible_only=False)

    def close(self):
        if self not in _live_desktops:
            return
        _live_desktops.discard(self)
        for proc in reversed(self.procs):
            try:
                proc.stop()
            except Exception as e:  # keep tearing down the rest
                print(f"harness: stopping {proc.name}: {e}", file=sys.stderr)
        self._reap_strays()
        if self.root and os.environ.get("LARK_GATE_E2E_KEEP_HOME") != "1":
            shutil.rmtree(self.root, ignore_errors=True)

    def _reap_strays(self):
        """Kill any process still carrying this Desktop's marker (orphans of our children)."""
        me = os.getpid()
        for _ in range(5):
            found = []
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == me:
                    continue
                try:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if f"LARK_E2E_RUN={self.marker}".encode() in f.read().split(b"\0"):
                            found.append(int(entry))
                except OSError:
                    continue
            if not found:
                break
            for pid in found:
                print(f"harness: killing stray pid {pid}", file=sys.stderr)
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        self._reap_orphan_zombies()

    def _reap_orphan_zombies(self):
        """Collect dead orphans re-parented to us (we are a subreaper)."""
        me = os.getpid()
        ours = {p.pid for d in _live_desktops for p in d.procs}
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in ours:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # Fields after the command name: state, ppid, ...
            state, ppid = stat.rsplit(")", 1)[1].split()[:2]
            if state == "Z" and int(ppid) == me:
                try:
                    os.waitpid(int(entry), os.WNOHANG)
                except ChildProcessError:
                    pass

    # -- processes -------------------------------------------------------
    def spawn(self, name, argv, extra_env=None, env=None, pass_fds=(), stdout=None):
        """Start a child inside this Desktop; it is ended by close()."""
        e = dict(self.env if env is None else env)
        e.update(extra_env or {})
        base = name
        n = 1
        while any(p.name == name for p in self.procs):
            n += 1
            name = f"{base}-{n}"
        proc = Proc(name, argv, e, self.artefacts, pass_fds=pass_fds, stdout=stdout)
        self.procs.append(proc)
        return proc

    def start_app(self, args=(), extra_env=None, automation=False, name="app", binary=None):
        """Start Lark Gate. With automation, the app listens for WebDriver on a local port."""
        binary = binary or app_binary()
        if not binary.exists():
            raise HarnessError(f"app binary not found: {binary} (build it or set LARK_GATE_BIN)")
        env = dict(extra_env or {})
        automation_port = None
        if automation:
            automation_port = free_port()
            env["LARK_GATE_AUTOMATION"] = "1"
            env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{automation_port}"
        proc = self.spawn(name, [binary, *args], extra_env=env)
        return App(self, proc, automation_port)

    def start_drag_source(self, uri, extra_args=(), x=50, y=50, size=120, timeout=10):
        """Show drag_source.py at (x, y); returns (proc, centre_xy) once it is mapped."""
        proc = self.spawn("drag-source", [PYTHON, E2E_DIR / "drag_source.py", uri,
                                          "--x", x, "--y", y, "--size", size, *extra_args])
        deadline = time.monotonic() + timeout
        while "ready" not in proc.stdout_text().split():
            if not proc.running():
                raise HarnessError(f"drag source exited with {proc.exit_code()}: {proc.stderr_text()}")
            if time.monotonic() > deadline:
                raise HarnessTimeout(f"drag source not ready after {timeout}s")
            time.sleep(0.05)
        return proc, (x + size // 2, y + size // 2)

    # -- X helpers -------------------------------------------------------
    def run(self, argv, timeout=10, check=True):
        """Run a short tool (xdotool, xprop, ...) against this display."""
        res = subprocess.run([str(a) for a in argv], env=self.env, capture_output=True,
                             text=True, timeout=timeout, preexec_fn=_child_setup)
        if check and res.returncode != 0:
            raise HarnessError(f"{argv[0]} exited {res.returncode}: {res.stderr.strip()}")
        return res

    def ask_to_close(self, wid):
        """Ask a window to close as a window manager's close button does: WM_DELETE_WINDOW."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]  # XEvent is 24 longs

        dpy = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not dpy:
            raise HarnessError(f"cannot open display {self.env['DISPLAY']}")
        try:
            ev = ClientMessage(type=33, window=int(wid), format=32,
                               message_type=x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0))
            ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            x11.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
            x11.XFlush(dpy)
        finally:
            x11.XCloseDisplay(dpy)

    def find_windows(self, title, visible_only=False):
        """Ids of windows whose title is exactly `title`, right now."""
        argv = ["xdotool", "search"]
        if visible_only:
            argv.append("--onlyvisible")
        argv += ["--name", "^" + _posix_regex_escape(title) + "$"]
        res = self.run(argv, check=False)
        return [int(line) for line in res.stdout.split() if line.strip().isdigit()]

    def wait_window(self, title=APP_TITLE, timeout=10, proc=None, visible_only=True):
        """Wait for a mapped window titled `title`; fail early if `proc` exits first."""
        # Polling (not `search --sync`) so a crashed app fails fast instead of timing out.
        deadline = time.monotonic() + timeout
        while True:
            ids = self.find_windows(title, visible_only=visible_only)
            if ids:
                return ids[0]
            if proc is not None and not proc.running():
                raise HarnessError(f"{proc.name} exited with {proc.exit_code()} before window "
                                   f"{title!r} appeared; stderr: {proc.stderr_text()[-2000:]}")
            if time.monotonic() >= deadline:
                raise HarnessTimeout(f"no window {title!r} after {timeout}s")
            time.sleep(0.05)

    def geometry(self, wid):
        """xwininfo of a window: x, y (absolute), width, height, depth, map_state."""
        out = self.run(["xwininfo", "-id", wid]).stdout
        fields = {
            "x": r"Absolute upper-left X:\s+(-?\d+)",
            "y": r"Absolute upper-left Y:\s+(-?\d+)",
            "width": r"Width:\s+(\d+)",
            "height": r"Height:\s+(\d+)",
            "depth": r"Depth:\s+(\d+)",
            "map_state": r"Map State:\s+(\w+)",
        }
        geo = {}
        for key, pattern in fields.items():
            m = re.search(pattern, out)
            geo[key] = (m.group(1) if key == "map_state" else int(m.group(1))) if m else None
        return geo

    def xprop(self, wid):
        """Window properties as {name: value}. One-line values are strings;
        block values (e.g. WM_NORMAL_HINTS) are lists of their lines."""
        out = self.run(["xprop", "-id", wid]).stdout
        props = {}
        current = None
        for line in out.splitlines():
            if line[:1] in ("\t", " ") and current is not None:
                props[current].append(line.strip())
                continue
            m = re.match(r"^([A-Za-z0-9_]+)\(([^)]*)\)\s*(=|:)\s*(.*)$", line)
            if not m:
                current = None
                continue
            name, _type, sep, value = m.groups()
            if sep == ":" and not value:
                props[name] = []
                current = name
            else:
                props[name] = value
                current = None
        return props

    def screenshot(self, name, wid=None):
        """Save a PNG of the whole screen (or one window) into the artefacts folder."""
        path = self.artefacts / f"{re.sub(r'[^A-Za-z0-9_.-]+', '_', name)}.png"
        self.run(["import", "-window", "root" if wid is None else str(wid), path], timeout=20)
        return path

    def drag(self, from_xy, to_xy, **kw):
        drag(from_xy, to_xy, env=self.env, **kw)

    # -- D-Bus -----------------------------------------------------------
    def gdbus_call(self, dest, object_path, method, *args, timeout=10):
        """Call a method on the private session bus; returns gdbus' printed GVariant."""
        res = self.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", object_path,
                        "--method", method, *args], timeout=timeout)
        return res.stdout.strip()


def drag(from_xy, to_xy, env=None, step=20, delay=0.05, hover=0.5):
    """Drag with the pointer, as a person would, in one xdotool run.

    The pause over the target matters most: the drop target must answer the
    source's position messages before the button is released, or the source
    reports "no-target" and nothing is dropped.
    """
    (x0, y0), (x1, y1) = from_xy, to_xy
    chain = ["mousemove", x0, y0, "sleep", 0.2, "mousedown", 1, "sleep", 0.2]
    dist = max(abs(x1 - x0), abs(y1 - y0))
    steps = max(1, round(dist / step))
    for i in range(1, steps + 1):
        chain += ["mousemove", round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps),
                  "sleep", delay]
    # Small moves over the target so it gets position updates and answers them.
    for dx in (2, -2, 0):
        chain += ["mousemove", x1 + dx, y1, "sleep", hover / 3]
    chain += ["mouseup", 1, "sleep", 0.3]
    subprocess.run(["xdotool", *map(str, chain)], env=env, check=True, timeout=60,
                   capture_output=True, preexec_fn=_child_setup)


def _posix_regex_escape(text):
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", text)


def atoms(value):
    """Split an xprop atom list ("A, B") into a list."""
    return [a.strip() for a in (value or "").split(",") if a.strip()]


def cardinals(value):
    """Parse an xprop number list ("0x2, 0x0, 1") into ints."""
    return [int(v.strip(), 0) for v in (value or "").split(",") if v.strip()]


def size_hints(lines):
    """Parse WM_NORMAL_HINTS lines into {"minimum": (w, h), "maximum": (w, h), ...}."""
    hints = {}
    for line in lines or []:
        m = re.match(r"^\w+ \w+ (minimum|maximum|base) size: (\d+) by (\d+)", line)
        if m:
            hints[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return hints


def window_handle(wd, label, timeout=10):
    """The WebDriver handle of the window with this label, once it exists (the picker's hidden
    window is always there, so "the other handle" is no way to find Settings)."""
    deadline = time.monotonic() + timeout
    current = wd.window_handle()
    try:
        while True:
            for handle in wd.window_handles():
                try:
                    wd.switch_window(handle)
                    if wd.execute("return window.__LARK_GATE__ && window.__LARK_GATE__.label") == label:
                        return handle
                except Exception:  # a window going away meanwhile
                    pass
            if time.monotonic() > deadline:
                raise HarnessTimeout(f"no window labelled {label} after {timeout}s")
            time.sleep(0.1)
    finally:
        try:
            wd.switch_window(current)
        except Exception:
            pass


class App:
    """A running Lark Gate, optionally with a WebDriver session attached."""

    def __init__(self, desktop, proc, automation_port=None):
        self.desktop = desktop
        self.proc = proc
        self.automation_port = automation_port
        self.driver_proc = None
        self.wd = None

    # The driver needs no browser options here: with --target it attaches to the
    # running app instead of launching a browser.
    CAPABILITIES = {}

    def attach_webdriver(self, timeout=15):
        """Start WebKitWebDriver against the running app and open a session."""
        if self.automation_port is None:
            raise HarnessError("app was not started with automation=True")
        port = free_port()
        self.driver_proc = self.desktop.spawn(
            "webdriver", ["WebKitWebDriver", f"--port={port}",
                          f"--target=127.0.0.1:{self.automation_port}"])
        wd = WebDriver(f"http://127.0.0.1:{port}")
        wd.wait_until_up(timeout=10, alive=self.driver_proc.running)
        # The driver itself waits for the app's port to open, so one request is enough.
        try:
            wd.new_session(dict(self.CAPABILITIES), timeout=timeout)
        except WebDriverError as e:
            hint = ""
            if e.error == "transport error":
                hint = (" (no answer: did the app call webkit_web_context_set_automation_allowed()"
                        " and read WEBKIT_INSPECTOR_SERVER?)")
            elif "browsing context" in e.message:
                hint = (" (the automation session needs a create-web-view handler returning a view"
                        " made with is-controlled-by-automation=TRUE)")
            raise HarnessError(f"WebDriver attach failed: {e}{hint}") from None
        self.wd = wd
        return wd

    def wait_window(self, timeout=10):
        return self.desktop.wait_window(APP_TITLE, timeout=timeout, proc=self.proc)

    def wait_exit(self, timeout):
        return self.proc.wait_exit(timeout)

    def running(self):
        return self.proc.running()

    def stop(self):
        if self.wd is not None and self.wd.session_id:
            try:
                self.wd.delete_session()
            except WebDriverError:
                pass
        if self.driver_proc is not None:
            self.driver_proc.stop()
        return self.proc.stop()

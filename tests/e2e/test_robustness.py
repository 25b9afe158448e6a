"""What signals, broken files, a second start and a hostile page do to the real program: it ends
cleanly, keeps what the user stored, and refuses what it must."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import PYTHON, Desktop, INVOKE_JS, app_binary, window_handle
from test_handler import HandlerCase
from test_opener import NOTIFICATION_SERVER
from test_tray import ITEM_PATH, TrayCase

IDENTIFIER = "dev.larkgate.lark-gate.app"
FATAL_EXIT = 101


def config_dir(desktop):
    return Path(desktop.env["XDG_CONFIG_HOME"]) / IDENTIFIER


def log_file(desktop):
    return Path(desktop.env["XDG_STATE_HOME"]) / IDENTIFIER / "Lark Gate.log"


def read_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


# Sets one key of the preferences store, as the Settings page does.
STORE_SET_JS = """
const [key, value, done] = arguments;
const bridge = window.__LARK_GATE__;
bridge.invoke("store_load", {path: "settings.json"})
  .then(rid => bridge.invoke("store_set", {rid, key, value}))
  .then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));
"""


class Signals(TrayCase):
    """A session ends its programs with a signal; each must end the program as Quit does."""

    @classmethod
    def setUpClass(cls):
        cls.start("robustness-signals")

    def tray_folder(self, bus_name):
        return Path(self.item_props(bus_name, ITEM_PATH)["IconThemePath"])

    def running_app(self, name):
        """The running program (one per session), started again when the last one has ended."""
        cls = type(self)
        if not cls.app.running():
            cls.app.stop()
            cls.app, cls.page_name = self.start_with_tray(name, automation=True)
            cls.wd = cls.app.attach_webdriver()
        return cls.app, cls.page_name, cls.wd

    def test_each_signal_ends_the_program_as_quit_does(self):
        settings = config_dir(self.desktop) / "settings.json"
        window_state = config_dir(self.desktop) / ".window-state.json"
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                app, bus_name, wd = self.running_app(f"app-{sig.name}")
                if window_state.exists():
                    window_state.unlink()
                folder = self.tray_folder(bus_name)
                self.assertTrue(folder.is_dir())
                # A change just before the signal: the write-behind has not run yet.
                made = wd.execute_async(STORE_SET_JS, "signal", sig.name)
                self.assertTrue(made.get("ok"), made)
                os.kill(app.proc.pid, sig)
                self.assertEqual(app.wait_exit(10), 0, app.proc.stderr_text()[-2000:])
                self.assertEqual((read_json(settings) or {}).get("signal"), sig.name)
                self.assertTrue(window_state.exists(), "the window positions of the run are saved")
                self.assertFalse(folder.exists(), "the tray's icon folder is removed")

    def test_tray_folders_of_killed_runs_go_at_the_next_start(self):
        runtime = Path(self.desktop.env["XDG_RUNTIME_DIR"])
        left = []
        for n in range(3):
            app, bus_name, _ = self.running_app(f"killed-{n}")
            folder = self.tray_folder(bus_name)
            os.kill(app.proc.pid, signal.SIGKILL)
            app.wait_exit(10)
            self.assertTrue(folder.exists())
            left.append(folder)
        _, bus_name, _ = self.running_app("after-kills")
        for folder in left:
            self.assertFalse(folder.exists(), folder)
        self.assertEqual([p for p in runtime.iterdir() if p.name.startswith("lark-gate-tray-")],
                         [self.tray_folder(bus_name)])


class PreferenceWriteFails(TrayCase):
    """settings.json cannot be written (here a folder stands where the file should be)."""

    @classmethod
    def setUpClass(cls):
        cls.start("robustness-write-fails",
                  before_app=lambda desktop: (config_dir(desktop) / "settings.json").mkdir(parents=True))

    def shows(self, selector):
        return self.wd.execute(f"const e = document.querySelector({json.dumps(selector)});"
                               "return e && (e.getAttribute('aria-checked') ?? e.textContent)")

    def test_the_switch_goes_back_the_page_says_why_and_launch_at_login_stays_as_it_was(self):
        self.click_label("Settings")
        self.wd.switch_window(window_handle(self.wd, "settings"))
        launch = "[data-testid=launch-at-login]"
        self.wd.wait_for(f"return !!document.querySelector('{launch}')", timeout=10)
        self.assertEqual(self.shows(launch), "false")
        self.wd.element_click(self.wd.find_element("css selector", launch))
        message = self.wait_for(lambda: self.shows("[data-slot=preference-message]"), "the message")
        self.assertTrue(message.startswith("Could not save “Launch at Startup”: cannot write "), message)
        self.assertIn("settings.json", message)
        self.wait_for(lambda: self.shows(launch) == "false", "the switch to go back")
        autostart = Path(self.desktop.env["XDG_CONFIG_HOME"]) / "autostart"
        self.wait_for(lambda: not list(autostart.glob("*.desktop")), "no autostart entry")
        self.assertTrue((config_dir(self.desktop) / "settings.json").is_dir())


class StartUp(unittest.TestCase):
    """Files that cannot be used at start, and a second start with the same files."""

    def setUp(self):
        self.desktop = Desktop("robustness-start")
        self.addCleanup(self.desktop.close)
        self.desktop.start()
        self.config = config_dir(self.desktop)

    def invoke(self, wd, cmd, args=None):
        return wd.execute_async(INVOKE_JS, cmd, args or {})

    def test_broken_files_are_kept_aside_and_the_program_goes_on_with_defaults(self):
        self.config.mkdir(parents=True, exist_ok=True)  # the harness may have made it
        broken = {"settings.json": b'{"launchAtLogin": true, "fallbackApplication": "Fire',
                  ".window-state.json": b'{"main": {"width": 1'}
        for name, data in broken.items():
            (self.config / name).write_bytes(data)
        app = self.desktop.start_app(automation=True)
        self.addCleanup(app.stop)
        app.wait_window()
        wd = app.attach_webdriver()
        rid = self.invoke(wd, "store_load", {"path": "settings.json"})["value"]
        for name, data in broken.items():
            with self.subTest(name):
                kept = list(self.config.glob(name + ".broken-*"))
                self.assertEqual([p.read_bytes() for p in kept], [data])
                self.assertIn(f"[WARN] {self.config / name} cannot be used", log_file(self.desktop).read_text())
        self.assertEqual(self.invoke(wd, "store_get", {"rid": rid, "key": "launchAtLogin"})["value"], [None, False])
        self.invoke(wd, "store_set", {"rid": rid, "key": "contentProtected", "value": False})
        self.assertEqual(self.invoke(wd, "store_save", {"rid": rid}), {"ok": True, "value": None})
        self.assertEqual(read_json(self.config / "settings.json"), {"contentProtected": False})
        self.assertEqual(len(list(self.config.glob("settings.json.broken-*"))), 1)

    def test_a_second_start_outside_the_session_leaves_the_first_ones_files_alone(self):
        first = self.desktop.start_app(automation=True)
        self.addCleanup(first.stop)
        first.wait_window()
        wd = first.attach_webdriver()
        rid = self.invoke(wd, "store_load", {"path": "settings.json"})["value"]
        self.invoke(wd, "store_set", {"rid": rid, "key": "contentProtected", "value": False})
        self.invoke(wd, "store_save", {"rid": rid})
        before = (self.config / "settings.json").read_bytes()
        # Another bus and runtime folder: neither D-Bus nor the links socket finds the first one.
        other_runtime = self.desktop.root / "other-runtime"
        other_runtime.mkdir(mode=0o700)
        second = self.desktop.start_app(name="second", extra_env={
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.desktop.root}/no-bus",
            "XDG_RUNTIME_DIR": str(other_runtime)})
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(15), FATAL_EXIT, second.proc.stderr_text()[-2000:])
        self.assertIn("Lark Gate is already running", second.proc.stderr_text())
        self.assertTrue(first.running())
        self.invoke(wd, "store_set", {"rid": rid, "key": "launchAtLogin", "value": False})
        self.assertEqual(self.invoke(wd, "store_save", {"rid": rid}), {"ok": True, "value": None})
        self.assertEqual(read_json(self.config / "settings.json"),
                         {**json.loads(before), "launchAtLogin": False})

    def test_a_second_start_on_another_bus_leaves_the_first_ones_socket_alone(self):
        first = self.desktop.start_app()
        self.addCleanup(first.stop)
        first.wait_window()
        links = Path(self.desktop.env["XDG_RUNTIME_DIR"]) / f"{IDENTIFIER}.links"
        before = links.stat().st_ino
        # A session bus of its own, where the name is free: the second start owns it there.
        bus = self.desktop.root / "other-bus"
        self.desktop.spawn("other-bus", ["dbus-daemon", "--session", "--nofork", f"--address=unix:path={bus}"])
        deadline = time.monotonic() + 10
        while not bus.exists():
            self.assertLess(time.monotonic(), deadline, "the second bus did not start")
            time.sleep(0.05)
        second = self.desktop.start_app(name="second", extra_env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus}"})
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(15), FATAL_EXIT, second.proc.stderr_text()[-2000:])
        self.assertIn("Lark Gate is already running", second.proc.stderr_text())
        self.assertTrue(first.running())
        self.assertEqual(links.stat().st_ino, before, "the refused start replaced the socket")

    def test_a_database_that_cannot_be_opened_is_reported_in_the_log_and_a_notification(self):
        notified = self.desktop.root / "notifications.jsonl"
        server = self.desktop.spawn("notifications", [PYTHON, "-c", NOTIFICATION_SERVER, notified])
        deadline = time.monotonic() + 10
        while "ready" not in server.stdout_text().split():
            if not server.running() or time.monotonic() > deadline:
                raise AssertionError(f"the notification server did not start: {server.stderr_text()}")
            time.sleep(0.05)
        self.config.mkdir(parents=True, exist_ok=True)  # the harness may have made it
        database = self.config / "lark-gate.db"
        database.write_bytes(b"these are not the bytes of a database, but long enough to look at\n" * 20)
        app = self.desktop.start_app()
        self.addCleanup(app.stop)
        self.assertEqual(app.wait_exit(20), FATAL_EXIT, app.proc.stderr_text()[-2000:])
        reason = f"cannot open the database {database}: "
        self.assertIn(reason, app.proc.stderr_text())
        self.assertRegex(log_file(self.desktop).read_text(), r"\]\[app\]\[ERROR\] .*" + reason.replace(".", r"\.")
                         + ".*not a database")
        calls = [json.loads(line) for line in notified.read_text().splitlines()] if notified.exists() else []
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual(calls[0]["summary"], "Lark Gate could not start")
        self.assertIn(str(database), calls[0]["body"])
        self.assertIn("not a database", calls[0]["body"])
        self.assertEqual(database.read_bytes()[:20], b"these are not the by", "the file is left as it was")


class HostilePage(unittest.TestCase):
    """An injected script in the program's own page: refused with a clear error, the process lives on."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop("robustness-page")
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        cls.app = cls.desktop.start_app(automation=True)
        cls.app.wait_window()
        cls.wd = cls.app.attach_webdriver()

    def invoke(self, cmd, args=None):
        return self.wd.execute_async(INVOKE_JS, cmd, args or {})

    def test_image_from_path_refuses_what_is_not_an_image_file_of_its_own(self):
        own = config_dir(self.desktop)
        (own / "folder").mkdir(parents=True, exist_ok=True)
        for path, error in (
                ("/", "cannot read the image /: it is neither in Lark Gate's own folders nor in an icon theme folder"),
                ("/dev/zero", "cannot read the image /dev/zero: it is neither"),
                (str(own / "folder"), f"cannot read the image {own / 'folder'}: not a regular file"),
                ("/etc/passwd", "cannot read the image /etc/passwd: it is neither")):
            with self.subTest(path):
                got = self.invoke("image_from_path", {"path": path})
                self.assertFalse(got["ok"], got)
                self.assertTrue(got["error"].startswith(error), got)
        self.assertTrue(self.app.running())
        self.assertEqual(self.invoke("app_name"), {"ok": True, "value": "Lark Gate"})

    def test_file_commands_stay_in_the_programs_own_folders(self):
        outside = self.desktop.root / "outside"
        outside.mkdir(exist_ok=True)
        for cmd, args in (("store_load", {"path": str(outside / "x.json")}),
                          ("db_load", {"db": f"sqlite:{outside}/sub/x.db"})):
            with self.subTest(cmd):
                got = self.invoke(cmd, args)
                self.assertFalse(got["ok"], got)
                self.assertIn(f"{outside}", got["error"])
                self.assertIn("is outside the folders Lark Gate may use", got["error"])
        self.assertEqual(list(outside.iterdir()), [])

    def test_a_line_feed_in_a_message_cannot_forge_a_record(self):
        forged = "x\n[2026-01-01][00:00:00][app][ERROR] forged"
        self.assertTrue(self.invoke("log_write", {"level": 3, "message": forged})["ok"])
        lines = log_file(self.desktop).read_text().splitlines()
        self.assertFalse([l for l in lines if l.startswith("[2026-01-01][00:00:00][app][ERROR] forged")])
        self.assertTrue([l for l in lines if l.endswith(r"[webview][INFO] x\n[2026-01-01][00:00:00][app][ERROR] forged")])


class WhichWithAFolderThatCannotBeRead(unittest.TestCase):
    """--which reads the rules only; a configuration folder it cannot look into is reported."""

    def which(self, home):
        env = {"PATH": os.environ["PATH"], "HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
               "XDG_STATE_HOME": str(home / "state"), "XDG_RUNTIME_DIR": str(home)}
        return subprocess.run([str(app_binary()), "--which", "https://example.org/"], env=env,
                              capture_output=True, text=True, timeout=30)

    def test_it_is_reported_and_the_status_is_one(self):
        def looping(folder):
            folder.symlink_to(folder.name)  # a name that leads to itself: ELOOP, for root too

        def locked(folder):
            folder.mkdir()
            folder.chmod(0)

        cases = [("a symbolic link to itself", looping, "Too many levels of symbolic links")]
        if os.geteuid() != 0:  # root reads any folder whatever its mode
            cases.append(("a folder without permissions", locked, "Permission denied"))
        for name, make, reason in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                home = Path(root)
                (home / "config").mkdir()
                folder = home / "config" / IDENTIFIER
                make(folder)
                try:
                    got = self.which(home)
                finally:
                    if not folder.is_symlink():
                        folder.chmod(0o700)
                self.assertEqual(got.returncode, 1, got.stderr)
                self.assertEqual(got.stderr, f"lark-gate: cannot read the rules in {folder / 'lark-gate.db'}: {reason}\n")
                self.assertEqual(got.stdout, "")
        # A folder that is not there yet means no rules, as before.
        with tempfile.TemporaryDirectory() as root:
            got = self.which(Path(root))
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertIn("Why: no rule matches", got.stdout)


if __name__ == "__main__":
    unittest.main()


class SlowLinkClients(HandlerCase):
    """Local processes that connect to the links socket and then dawdle or say nothing: the
    program, its pages and other senders go on meanwhile, and nothing half-sent is opened."""

    BROWSERS = {"work-browser.desktop": ("work", "Work Browser", True)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.add_code_rule()

    def misbehave(self, stop):
        """20 idle connections and one sending a byte of a matching link every 0.2 s, each
        connected again whenever the program drops it."""
        path = str(Path(self.desktop.env["XDG_RUNTIME_DIR"]) / f"{IDENTIFIER}.links")
        dribbled = b"https://github.com/dribbled/" + b"a" * 1000
        state = {"dribbling": False, "idle": 0}

        def connect():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s

        def idle():
            conns = []
            while not stop.is_set():
                conns = [c for c in conns if c.fileno() >= 0]
                while len(conns) < 20:
                    conns.append(connect())
                state["idle"] = len(conns)
                stop.wait(0.5)
            for c in conns:
                c.close()

        def dribble():
            while not stop.is_set():
                with connect() as s:
                    for i in range(len(dribbled)):
                        try:
                            s.send(dribbled[i:i + 1])
                        except OSError:
                            break
                        state["dribbling"] = True
                        if stop.wait(0.2):
                            break
                    state["dribbling"] = False

        threads = [threading.Thread(target=idle, daemon=True), threading.Thread(target=dribble, daemon=True)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 10
        while not state["dribbling"] or state["idle"] < 20:
            self.assertLess(time.monotonic(), deadline, "the slow clients did not connect")
            time.sleep(0.05)
        return state, threads

    def test_a_page_and_another_sender_are_answered_while_slow_clients_hang_on(self):
        stop = threading.Event()
        state, threads = self.misbehave(stop)

        def finish():
            stop.set()
            for t in threads:
                t.join(10)
        self.addCleanup(finish)
        self.assertTrue(self.invoke("route_decide", {"url": "https://github.com/x"})["ok"])
        got = self.client(app_binary(), "https://github.com/while-slow")
        self.assertEqual(got.returncode, 0, got.stderr)
        # Nothing of the dribbled link, which a rule would take, is ever opened.
        self.assertEqual(self.launched(), {"work": ["https://github.com/while-slow"]})
        self.assertTrue(self.app.running())

"""End-to-end checks of lark-gate-open: which application gets a URL, exactly how, and when it refuses.

Stand-in applications are desktop entries in the temporary $XDG_DATA_HOME whose command records
the arguments it was started with (or the URIs a D-Bus activated one was sent) to a file.
"""

import json
import os
import re
import shlex
import signal
import subprocess
import time
import unittest
from pathlib import Path

from harness import PYTHON, Desktop, app_binary

NO_SUCH_APP = 1
USAGE = 2
LAUNCH_FAILED = 3
RECORD_TIMEOUT = 5  # s; launches are asynchronous
SETTLE = 0.5  # s; long enough for a wrongly started recorder to write its file
BUS_NAME = "org.larkgate.E2e.BusRecorder"

# MODE RECORD ARGS...: "exec" writes ARGS, "linger" writes them and stays up 30 s, "bus:NAME" owns NAME
# and writes the URIs of the first org.freedesktop.Application.Open call.
RECORDER = r'''
import json, os, sys, time

mode, record, args = sys.argv[1], sys.argv[2], sys.argv[3:]


def save(argv):
    with open(record + ".tmp", "w") as f:
        json.dump({"argv": argv, "pid": os.getpid()}, f)
    os.replace(record + ".tmp", record)


if not mode.startswith("bus:"):
    save(args)
    if mode == "linger":
        time.sleep(30)
    sys.exit(0)

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

name = mode[4:]
xml = """<node><interface name='org.freedesktop.Application'>
  <method name='Activate'><arg type='a{sv}' direction='in'/></method>
  <method name='Open'><arg type='as' direction='in'/><arg type='a{sv}' direction='in'/></method>
</interface></node>"""
loop = GLib.MainLoop()


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    if method == "Open":
        save(params.unpack()[0])
        GLib.timeout_add(100, loop.quit)
    invocation.return_value(None)


bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object("/" + name.replace(".", "/"), Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0], on_call)
Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None, None)
GLib.timeout_add_seconds(10, loop.quit)
loop.run()
'''

# Desktop id -> (record file, recorder mode, field code or None, further keys).
# "a-files-only" sorts before "recorder-one" and has "Recorder One" as its display name, so a
# matcher that prefers display names or the first id would pick it instead of Recorder One.
ENTRIES = {
    "recorder-one.desktop": ("one", "exec", "%u", {"Name": "Recorder One"}),
    "recorder-quotes.desktop": ("quotes", "exec", "%u", {"Name": "Name With 'Quotes' and Spaces"}),
    "recorder-default.desktop": ("default", "exec", "%u", {
        "Name": "Default Recorder", "MimeType": "x-scheme-handler/https;text/plain;"}),
    "a-files-only.desktop": ("files", "exec", "%f", {
        "Name": "Files Only", "X-GNOME-FullName": "Recorder One"}),
    "short-name.desktop": ("short", "exec", "%u", {
        "Name": "Short", "X-GNOME-FullName": "Short, the Long Display Name"}),
    # The same Name twice: the smaller desktop id wins, whatever order GIO lists them in (two
    # pairs, as that order is a hash table's).
    "twin-a.desktop": ("twin-a", "exec", "%u", {"Name": "Twin"}),
    "twin-b.desktop": ("twin-b", "exec", "%u", {"Name": "Twin"}),
    "pair-x.desktop": ("pair-x", "exec", "%u", {"Name": "Pair"}),
    "pair-y.desktop": ("pair-y", "exec", "%u", {"Name": "Pair"}),
    "hidden.desktop": ("hidden", "exec", "%u", {"Name": "Hidden Recorder", "NoDisplay": "true"}),
    "no-arguments.desktop": ("no-arguments", "exec", None, {"Name": "No Arguments"}),
    "lingering.desktop": ("lingering", "linger", "%u", {"Name": "Lingering Recorder"}),
    # Started through the bus, it records to "bus"; its Exec would record to "bus-exec".
    f"{BUS_NAME}.desktop": ("bus-exec", "exec", "%u", {"Name": "Bus Recorder", "DBusActivatable": "true"}),
    # Activatable, but no bus service provides it: the launch itself fails.
    "org.larkgate.E2e.Unserved.desktop": ("unserved", "exec", "%u", {
        "Name": "Bus Without Service", "DBusActivatable": "true"}),
}

MIMEAPPS = """[Default Applications]
x-scheme-handler/https=recorder-default.desktop
text/plain=recorder-default.desktop
"""


def opener_binary():
    explicit = os.environ.get("LARK_GATE_OPENER")
    return Path(explicit) if explicit else app_binary().parent / "lark-gate-open"


def exec_value(argv):
    """An Exec value that runs argv; field codes (%u, %f) stay bare, everything else is quoted."""
    def quote(arg):
        if arg.startswith("%"):
            return arg
        return '"' + re.sub(r'(["`$\\])', r"\\\1", arg.replace("%", "%%")) + '"'
    # The value is itself a string with backslash escapes, hence the doubling.
    return " ".join(map(quote, argv)).replace("\\", "\\\\")


def process_state(pid):
    """The state letter of a process (R, S, Z, ...), or None once it is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


class Opener(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.binary = opener_binary()
        if not cls.binary.exists():
            raise FileNotFoundError(f"opener not found: {cls.binary} "
                                    "(build lark-gate-open or set LARK_GATE_OPENER)")
        cls.desktop = Desktop("opener")
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        env = cls.desktop.env
        # No display for the opener: it must hand links over through GIO alone.
        cls.env = {k: v for k, v in env.items() if k != "DISPLAY"}

        cls.work = cls.desktop.root / "opener"
        cls.records = cls.work / "records"
        cls.records.mkdir(parents=True)
        recorder = cls.work / "recorder.py"
        recorder.write_text(RECORDER)

        apps = Path(env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True)
        for desktop_id, (record, mode, field, keys) in ENTRIES.items():
            argv = [PYTHON, recorder, mode, cls.records / record] + ([field] if field else [])
            lines = ["[Desktop Entry]", "Type=Application", f"Exec={exec_value([str(a) for a in argv])}"]
            lines += [f"{k}={v}" for k, v in keys.items()]
            (apps / desktop_id).write_text("\n".join(lines) + "\n")
        (Path(env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(MIMEAPPS)

        services = Path(env["XDG_DATA_HOME"]) / "dbus-1" / "services"
        services.mkdir(parents=True)
        command = shlex.join([PYTHON, str(recorder), f"bus:{BUS_NAME}", str(cls.records / "bus")])
        (services / f"{BUS_NAME}.service").write_text(f"[D-BUS Service]\nName={BUS_NAME}\nExec={command}\n")
        # The bus was started before the service file existed.
        cls.desktop.gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.ReloadConfig")

        cls.note = cls.work / "note book.txt"
        cls.note.write_text("a local file\n")

    def setUp(self):
        self.clear_records()

    def clear_records(self):
        for f in self.records.iterdir():
            f.unlink()

    def open(self, *args, timeout=10):
        return subprocess.run([str(self.binary), *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def wait_record(self, name):
        path = self.records / name
        deadline = time.monotonic() + RECORD_TIMEOUT
        while not path.exists():
            if time.monotonic() > deadline:
                recorded = sorted(p.name for p in self.records.iterdir())
                self.fail(f"{name!r} was not started within {RECORD_TIMEOUT}s (records: {recorded})")
            time.sleep(0.02)
        return json.loads(path.read_text())

    def test_url_reaches_the_chosen_application_as_one_unchanged_argument(self):
        note_uri = self.note.as_uri()
        shell = "https://example.com/p%20q?x=$(id)&y='\"`;|#f"
        cases = [
            # (label, arguments, record, acceptable argument lists; None: just the URL as given)
            ("by name", ["-a", "Recorder One", "https://example.com/a?b=c&d"], "one", None),
            ("shell characters stay data", ["-a", "Recorder One", shell], "one", None),
            ("name with quotes and spaces", ["-a", "Name With 'Quotes' and Spaces", "https://example.com/q"],
             "quotes", None),
            ("URL like a short option", ["-a", "Recorder One", "-x"], "one", None),
            ("URL like a long option", ["-a", "Recorder One", "--help"], "one", None),
            ("display name, no Name match", ["-a", "Short, the Long Display Name", "https://example.com/s"],
             "short", None),
            ("same Name twice", ["-a", "Twin", "https://example.com/t"], "twin-a", None),
            ("same Name twice, again", ["-a", "Pair", "https://example.com/p"], "pair-x", None),
            ("file entry gets the local path", ["-a", "Files Only", note_uri], "files", [[str(self.note)]]),
            ("default for the scheme", ["https://example.com/x"], "default", None),
            ("scheme in capitals", ["HTTPS://example.com/X"], "default", None),
            # A local file has no scheme handler; its content type chooses. %u may get path or URI.
            ("default for a local file", [note_uri], "default", [[str(self.note)], [note_uri]]),
            ("D-Bus activated application", ["-a", "Bus Recorder", "https://example.com/bus"], "bus", None),
        ]
        for label, args, record, accepted in cases:
            with self.subTest(label):
                self.clear_records()
                res = self.open(*args)
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                self.assertIn(self.wait_record(record)["argv"], accepted or [[args[-1]]])

    def test_refusals_exit_non_zero_say_why_and_start_nothing(self):
        url = "https://example.com/refused"
        cases = [
            # (arguments, exit status, words on standard error)
            (["-a", "No Such App", url], NO_SUCH_APP, 'no application named "No Such App"'),
            (["-a", "recorder one", url], NO_SUCH_APP, "no application named"),
            (["-a", "Recorder", url], NO_SUCH_APP, "no application named"),
            (["-a", "Recorder One ", url], NO_SUCH_APP, "no application named"),
            (["-a", "Hidden Recorder", url], NO_SUCH_APP, "no application named"),
            (["-a", "Files Only", url], NO_SUCH_APP, "only local files"),
            (["-a", "No Arguments", url], NO_SUCH_APP, "takes no files or links"),
            (["x-lark-gate-e2e:thing"], NO_SUCH_APP, "no application handles x-lark-gate-e2e: links"),
            (["example.com/no-scheme"], NO_SUCH_APP, "not a URL"),
            ([(self.work / "missing.txt").as_uri()], NO_SUCH_APP, "no application opens"),
            (["-a", "Bus Without Service", url], LAUNCH_FAILED, f'could not open "{url}"'),
            ([], USAGE, "usage:"),
            (["-a"], USAGE, "usage:"),
            (["-a", "Recorder One"], USAGE, "usage:"),
            (["-a", "Recorder One", url, "extra"], USAGE, "usage:"),
            ([url, "extra"], USAGE, "usage:"),
            ([url, "-a", "Recorder One"], USAGE, "usage:"),
            (["--help"], USAGE, "usage:"),
            (["-x"], USAGE, "usage:"),
            (["--", url], USAGE, "usage:"),
            (["-aRecorder One", url], USAGE, "usage:"),
            (["-b", "Recorder One", url], USAGE, "usage:"),
            (["-a", "", url], USAGE, "usage:"),
            (["-a", "Recorder One", ""], USAGE, "usage:"),
            ([""], USAGE, "usage:"),
        ]
        for args, status, words in cases:
            with self.subTest(args=args):
                res = self.open(*args)
                self.assertEqual(res.returncode, status, res.stderr)
                self.assertIn(words, res.stderr)
                self.assertEqual(res.stdout, "")
        time.sleep(SETTLE)
        started = {p.name: p.read_text() for p in self.records.iterdir()}
        self.assertEqual(started, {}, "a refused call started something")

    def test_returns_at_once_and_leaves_the_application_none_of_its_pipes(self):
        # The caller reads the opener's output to the end; an application that inherited those
        # pipes would keep it waiting for as long as the application runs.
        try:
            res = self.open("-a", "Lingering Recorder", "https://example.com/linger", timeout=RECORD_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the opener's output stayed open while the application ran")
        self.assertEqual((res.returncode, res.stderr), (0, ""))
        pid = self.wait_record("lingering")["pid"]
        running = process_state(pid) not in (None, "Z")
        if running:
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(running, "the application had ended before the opener returned")


if __name__ == "__main__":
    unittest.main()

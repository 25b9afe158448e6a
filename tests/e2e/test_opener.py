"""End-to-end checks of lark-gate-open: which application gets a URL, exactly how, and when it refuses.

Stand-in applications are desktop entries in the temporary $XDG_DATA_HOME whose command records
the arguments it was started with (or the URIs a D-Bus activated one was sent) to a file. Stand-in
browsers keep their profile lists where the real ones do under the temporary HOME; Lark Gate's own
desktop entry is installed too, and a stand-in notification server on the test's session bus
records every notification the opener sends.
"""

import html
import json
import os
import re
import shlex
import signal
import subprocess
import time
import unittest
import urllib.parse
from pathlib import Path

from harness import PYTHON, Desktop, app_binary

NO_SUCH_APP = 1
USAGE = 2
LAUNCH_FAILED = 3
RECORD_TIMEOUT = 5  # s; launches are asynchronous
SETTLE = 0.5  # s; long enough for a wrongly started recorder to write its file
BUS_NAME = "org.larkgate.E2e.BusRecorder"

# MODE RECORD ARGS...: "exec" writes ARGS, "linger" writes them and stays up 30 s, "append" adds them
# to RECORD as one JSON line (an application started many times), "bus:NAME" owns NAME and writes
# the URIs of the first org.freedesktop.Application.Open call.
RECORDER = r'''
import json, os, sys, time

mode, record, args = sys.argv[1], sys.argv[2], sys.argv[3:]


def started_with():
    # What the process got besides its arguments: switches meant for Lark Gate alone, and
    # descriptors beyond the standard three. (Python sets some signals for itself as it starts.)
    listing = f"/proc/{os.getpid()}/fd"
    fds = {}
    for fd in os.listdir(listing):
        try:
            target = os.readlink(f"{listing}/{fd}")
        except OSError:
            continue
        if int(fd) > 2 and target != listing:
            fds[fd] = target
    switches = sorted(k for k in os.environ
                      if k in ("LARK_GATE_AUTOMATION", "LARK_GATE_CONSOLE") or k.startswith("WEBKIT_INSPECTOR"))
    return {"fds": fds, "switches": switches}


def save(argv):
    seen = started_with()
    with open(record + ".tmp", "w") as f:
        json.dump({"argv": argv, "pid": os.getpid(), "cwd": os.getcwd(), **seen}, f)
    os.replace(record + ".tmp", record)


if mode == "append":
    # One write of one line: starts at the same time do not mix their lines.
    fd = os.open(record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (json.dumps(args) + "\n").encode())
    os.close(fd)
    sys.exit(0)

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


def recording_folders(desktop):
    """Where launched recorders write (records/), the recorder script, and the user's applications
    folder of a started Desktop."""
    records = desktop.root / "records"
    records.mkdir(exist_ok=True)
    recorder = desktop.root / "recorder.py"
    recorder.write_text(RECORDER)
    apps = Path(desktop.env["XDG_DATA_HOME"]) / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    return records, recorder, apps

SELF_ID = "dev.larkgate.lark-gate.app.desktop"  # config/app.json's identifier + ".desktop"
SUMMARY = "Lark Gate could not open a link"

# Owns org.freedesktop.Notifications on the test's bus and appends each Notify call to RECORD as one
# JSON line, with "id", the number it answered; CloseNotification ids go to RECORD.closed.
# Capabilities come from RECORD.caps (comma-separated) when it exists, else "body, body-markup";
# while RECORD.silent exists no call is answered.
NOTIFICATION_SERVER = r'''
import json, os, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

record = sys.argv[1]
xml = """<node><interface name='org.freedesktop.Notifications'>
  <method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>
    <arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>
    <arg type='s' direction='out'/><arg type='s' direction='out'/></method>
  <method name='CloseNotification'><arg type='u'/></method>
</interface></node>"""
held = []  # calls left unanswered stay referenced, so GDBus does not answer them with an error
count = 0


def capabilities():
    try:
        with open(record + ".caps") as f:
            return [c for c in f.read().strip().split(",") if c]
    except FileNotFoundError:
        return ["body", "body-markup"]


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    global count
    if os.path.exists(record + ".silent"):
        held.append(invocation)
        return
    if method == "Notify":
        keys = ["app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints", "expire_timeout"]
        call = dict(zip(keys, params.unpack()))
        count += 1
        call["id"] = count
        with open(record, "a") as f:
            f.write(json.dumps(call) + "\n")
        invocation.return_value(GLib.Variant("(u)", (count,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (capabilities(),)))
    elif method == "CloseNotification":
        with open(record + ".closed", "a") as f:
            f.write(f"{params.unpack()[0]}\n")
        invocation.return_value(None)
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("e2e", "lark-gate", "1", "1.2")))
    else:
        invocation.return_value(None)


# Stands in for the user clicking an action: E2eInvoke(id, key) emits ActionInvoked as the server.
control = """<node><interface name='org.larkgate.E2e.Notifications'>
  <method name='E2eInvoke'><arg type='u'/><arg type='s'/></method>
</interface></node>"""


def on_control(conn, _sender, _path, _iface, _method, params, invocation):
    conn.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                     GLib.Variant("(us)", params.unpack()))
    invocation.return_value(None)


def on_bus(conn, _name):
    conn.register_object("/org/freedesktop/Notifications", Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0],
                         on_call, None, None)
    conn.register_object("/org/freedesktop/Notifications", Gio.DBusNodeInfo.new_for_xml(control).interfaces[0],
                         on_control, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda *a: print("ready", flush=True), None)
GLib.MainLoop().run()
'''

# Desktop id -> (record file, recorder mode, field codes or None, further keys); "{work}" in a key's
# value is the test's work folder.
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
    # Lark Gate's own entry, a handler for web links: the opener must never start it.
    SELF_ID: ("self", "exec", "%u", {
        "Name": "Lark Gate", "MimeType": "x-scheme-handler/http;x-scheme-handler/https;"}),
    # Handles https only where mimeapps.list associates it.
    "recorder-second.desktop": ("second", "exec", "%u", {"Name": "Second Recorder"}),
    # Stand-in browsers, by the desktop ids of the real ones; their profile lists are in setUpClass.
    "google-chrome.desktop": ("chrome", "exec", "--class=%c %i %U", {
        "Name": "Fake Chrome", "Icon": "fake-chrome-icon", "Path": "{work}/chrome-folder"}),
    "firefox.desktop": ("firefox", "exec", "%u", {"Name": "Fake Firefox"}),
    "chromium.desktop": ("chromium", "exec", "%U", {"Name": "Fake Chromium"}),  # its list is broken
    # Its working folder does not exist, so starting it fails.
    "librewolf.desktop": ("librewolf", "exec", "%u", {"Name": "Fake LibreWolf", "Path": "{work}/no-such-folder"}),
}

CHROME_LOCAL_STATE = {
    "browser": {"enabled_labs_experiments": []},
    "profile": {
        "info_cache": {
            "Default": {"name": "Person 1", "avatar_icon": "chrome://theme/IDR_PROFILE_AVATAR_26"},
            "Profile 1": {"name": "Work \"Team\" 'A'"},
            "Profile 2": {"name": "-starts with a dash"},
        },
        "last_used": "Profile 1",
    },
}
FIREFOX_PROFILES = """[Install4F96D1932A9F858E]
Default=abcd.default-release

[Profile0]
Name=default-release
IsRelative=1
Path=abcd.default-release
Default=1

[Profile1]
Name=-P
IsRelative=1
Path=odd.-P

[Profile2]
Name=Name with "quotes" and spaces
IsRelative=0
Path={home}/.mozilla/firefox/quoted profile

[General]
StartWithLastProfile=1
Version=2
"""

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
            argv = [PYTHON, recorder, mode, cls.records / record]
            command = exec_value([str(a) for a in argv]) + (" " + field if field else "")
            lines = ["[Desktop Entry]", "Type=Application", f"Exec={command}"]
            lines += [f"{k}={v.replace('{work}', str(cls.work))}" for k, v in keys.items()]
            (apps / desktop_id).write_text("\n".join(lines) + "\n")
        # GIO learns which entries handle a type from the folder's cache, as update-desktop-database
        # writes it, not from the entries themselves.
        handlers = {}
        for desktop_id, (_, _, _, keys) in ENTRIES.items():
            for mime_type in filter(None, keys.get("MimeType", "").split(";")):
                handlers.setdefault(mime_type, []).append(desktop_id)
        (apps / "mimeinfo.cache").write_text(
            "[MIME Cache]\n" + "".join(f"{t}={';'.join(ids)};\n" for t, ids in sorted(handlers.items())))
        cls.mimeapps = Path(env["XDG_CONFIG_HOME"]) / "mimeapps.list"
        cls.mimeapps.write_text(MIMEAPPS)
        (cls.work / "chrome-folder").mkdir()

        # The browsers' own profile lists, where the real browsers keep them.
        home = Path(env["HOME"])
        cls.home = home
        config = Path(env["XDG_CONFIG_HOME"])
        for folder, text in (("google-chrome", json.dumps(CHROME_LOCAL_STATE, indent=3)),
                             ("chromium", '{"profile": {"info_cache": '),
                             ("microsoft-edge", '{"profile": {"info_cache": {"Default": {"name": "Edge Person"}}}}')):
            (config / folder).mkdir(parents=True)
            (config / folder / "Local State").write_text(text)
        firefox_list = FIREFOX_PROFILES.replace("{work}", str(cls.work)).replace("{home}", str(home))
        for folder, text in ((".mozilla/firefox", firefox_list),
                             (".librewolf", "[Profile0]\nName=main\nIsRelative=1\nPath=main\n"
                                            f"[Profile1]\nName=Outside\nIsRelative=0\nPath={cls.work}/elsewhere\n")):
            (home / folder).mkdir(parents=True)
            (home / folder / "profiles.ini").write_text(text)
        (home / ".mozilla/firefox/abcd.default-release").mkdir()
        (home / ".mozilla/firefox/abcd.default-release/containers.json").write_text(json.dumps({
            "version": 5, "identities": [
                {"l10nId": "user-context-work", "public": True, "userContextId": 2},
                {"name": "-P \"x\" & y", "public": True, "userContextId": 5},
                {"name": "userContextIdInternal.thumbnail", "public": False, "userContextId": 4294967295}]}))

        cls.notified = cls.work / "notifications.jsonl"
        server = cls.desktop.spawn("notifications", [PYTHON, "-c", NOTIFICATION_SERVER, cls.notified])
        deadline = time.monotonic() + 10
        while "ready" not in server.stdout_text().split():
            if not server.running() or time.monotonic() > deadline:
                raise AssertionError(f"the notification server did not start: {server.stderr_text()}")
            time.sleep(0.05)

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
        self.clear_notifications()

    def clear_records(self):
        for f in self.records.iterdir():
            f.unlink()

    def clear_notifications(self):
        self.notified.unlink(missing_ok=True)

    def notifications(self):
        """The Notify calls received so far (the opener waits for the answer, so none is in flight)."""
        if not self.notified.exists():
            return []
        return [json.loads(line) for line in self.notified.read_text().splitlines()]

    def started(self):
        """The stand-ins started since the records were cleared, after time for a wrong one to start."""
        time.sleep(SETTLE)
        return {p.name: json.loads(p.read_text())["argv"] for p in self.records.iterdir()
                if not p.name.endswith(".tmp")}

    def use_mimeapps(self, text):
        self.mimeapps.write_text(text)
        self.addCleanup(self.mimeapps.write_text, MIMEAPPS)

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
        # One notification for each link that could not be opened; none for a bad command line.
        notes = self.notifications()
        self.assertEqual(len(notes), sum(1 for _, status, _ in cases if status != USAGE))
        self.assertEqual({(n["app_name"], n["summary"]) for n in notes}, {("Lark Gate", SUMMARY)})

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

    # ---- browser profiles -----------------------------------------------------------------

    def test_a_profile_target_starts_its_browser_with_the_profile(self):
        url = "https://example.com/p?q=1&r='s' \"t\" $(id)"
        chrome = ["--class=Fake Chrome", "--icon", "fake-chrome-icon"]  # its Exec's %c and %i
        firefox_dir = self.home / ".mozilla" / "firefox"
        cases = [
            # (-a NAME, record, arguments before the URL)
            ("Fake Chrome — Person 1", "chrome", chrome + ["--profile-directory=Default"]),
            ("Fake Chrome — Work \"Team\" 'A'", "chrome", chrome + ["--profile-directory=Profile 1"]),
            ("Fake Chrome — -starts with a dash", "chrome", chrome + ["--profile-directory=Profile 2"]),
            ("Fake Firefox — default-release", "firefox", ["--profile", str(firefox_dir / "abcd.default-release")]),
            ("Fake Firefox — -P", "firefox", ["--profile", str(firefox_dir / "odd.-P")]),
            ('Fake Firefox — Name with "quotes" and spaces', "firefox",
             ["--profile", str(firefox_dir / "quoted profile")]),
            # The plain entries are untouched: GIO starts them as before, with no profile.
            ("Fake Chrome", "chrome", chrome),
            ("Fake Firefox", "firefox", []),
        ]
        for name, record, before in cases:
            with self.subTest(name):
                self.clear_records()
                res = self.open("-a", name, url)
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                got = self.wait_record(record)
                self.assertEqual(got["argv"], before + [url])
                if record == "chrome":
                    self.assertEqual(got["cwd"], str(self.work / "chrome-folder"))
                self.assertEqual(self.started().keys(), {record})
        self.assertEqual(self.notifications(), [])

    def test_private_windows_and_containers_start_the_browser_with_their_arguments(self):
        url = "https://example.com/p?q=1&r='s' \"t\" $(id)"
        chrome = ["--class=Fake Chrome", "--icon", "fake-chrome-icon"]
        release = str(self.home / ".mozilla" / "firefox" / "abcd.default-release")

        def contained(name):
            quote = lambda s: urllib.parse.quote(s, safe="")  # noqa: E731
            return f"ext+container:name={quote(name)}&url={quote(url)}"

        cases = [
            ("Fake Chrome — Private window", "chrome", chrome + ["--incognito", url]),
            ("Fake Chrome — Person 1 — Private window", "chrome",
             chrome + ["--profile-directory=Default", "--incognito", url]),
            ("Fake Firefox — Private window", "firefox", ["--private-window", url]),
            ("Fake Firefox — default-release — Private window", "firefox",
             ["--profile", release, "--private-window", url]),
            ("Fake Firefox — default-release — Container Work", "firefox", ["--profile", release, contained("Work")]),
            ('Fake Firefox — default-release — Container -P "x" & y', "firefox",
             ["--profile", release, contained('-P "x" & y')]),
        ]
        for name, record, argv in cases:
            with self.subTest(name):
                self.clear_records()
                res = self.open("-a", name, url)
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                self.assertEqual(self.wait_record(record)["argv"], argv)
                self.assertEqual(self.started().keys(), {record})
        self.assertEqual(self.notifications(), [])

    def test_profile_targets_that_cannot_be_opened_are_refused(self):
        url = "https://example.com/refused-profile"
        cases = [
            # (-a NAME, URL, exit status, words on standard error)
            ("Fake Chrome — Nobody", url, NO_SUCH_APP, 'no application named "Fake Chrome — Nobody"'),
            ("Fake Chrome —Person 1", url, NO_SUCH_APP, "no application named"),
            ("fake chrome — Person 1", url, NO_SUCH_APP, "no application named"),
            # Its Local State is not JSON: no profiles, and a warning naming the file.
            ("Fake Chromium — Default", url, NO_SUCH_APP, "chromium/Local State: not JSON"),
            # Profiles of a browser that is not installed are no targets.
            ("Fake Edge — Edge Person", url, NO_SUCH_APP, "no application named"),
            ("Microsoft Edge — Edge Person", url, NO_SUCH_APP, "no application named"),
            # Only URLs go to a browser: "-x" would be one of its switches.
            ("Fake Chrome — Person 1", "-x", NO_SUCH_APP, "it opens only URLs"),
            ("Fake Firefox — -P", "example.com/no-scheme", NO_SUCH_APP, "it opens only URLs"),
            # A profile outside the browser's folder is none, and the warning says why.
            ("Fake LibreWolf — Outside", url, NO_SUCH_APP, "[Profile1] names a folder outside"),
            # Internal containers are no targets; a container is one of a profile.
            ("Fake Firefox — default-release — Container userContextIdInternal.thumbnail", url, NO_SUCH_APP,
             "no application named"),
            ("Fake Firefox — Container Work", url, NO_SUCH_APP, "no application named"),
            ("Fake Chrome — Person 1 — Container Work", url, NO_SUCH_APP, "no application named"),
            ("Fake Chrome — Private window", "-x", NO_SUCH_APP, "it opens only URLs"),
            # Last: its notification is looked at below.
            ("Fake LibreWolf — main", url, LAUNCH_FAILED, f'could not open "{url}" with "Fake LibreWolf — main"'),
        ]
        for name, link, status, words in cases:
            with self.subTest(name=name, link=link):
                res = self.open("-a", name, link)
                self.assertEqual(res.returncode, status, res.stderr)
                self.assertIn(words, res.stderr)
        self.assertEqual(self.started(), {}, "a refused call started something")
        notes = self.notifications()
        self.assertEqual(len(notes), len(cases))
        self.assertIn("Fake LibreWolf — main", html.unescape(notes[-1]["body"]))

    # ---- never back into Lark Gate --------------------------------------------------------

    def test_the_default_handler_is_never_lark_gate(self):
        cases = [
            # (label, mimeapps.list, URL, record)
            ("Lark Gate the default, another handler",
             f"[Default Applications]\nx-scheme-handler/https={SELF_ID}\n", "https://example.com/loop", "default"),
            ("the first other handler in GIO's order",
             f"[Default Applications]\nx-scheme-handler/https={SELF_ID}\n"
             f"[Added Associations]\nx-scheme-handler/https={SELF_ID};recorder-second.desktop;\n",
             "https://example.com/order", "second"),
        ]
        for label, mimeapps, url, record in cases:
            with self.subTest(label):
                self.clear_records()
                self.use_mimeapps(mimeapps)
                res = self.open(url)
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                self.assertEqual(self.wait_record(record)["argv"], [url])
                self.assertEqual(self.started().keys(), {record})
        self.assertEqual(self.notifications(), [])

    def test_with_nothing_but_lark_gate_nothing_starts_and_one_notification_says_so(self):
        cases = [
            # (label, mimeapps.list); Lark Gate's entry is the only one for http: links either way.
            ("Lark Gate the default", f"[Default Applications]\nx-scheme-handler/http={SELF_ID}\n"),
            ("Lark Gate the only handler", MIMEAPPS),
        ]
        for label, mimeapps in cases:
            with self.subTest(label):
                self.clear_notifications()
                self.use_mimeapps(mimeapps)
                url = "http://example.com/nowhere?a=1&b=<2>"
                res = self.open(url)
                self.assertEqual(res.returncode, NO_SUCH_APP)
                self.assertEqual(res.stderr, "lark-gate-open: no application other than Lark Gate handles http: links\n")
                self.assertEqual(self.started(), {})
                notes = self.notifications()
                self.assertEqual(len(notes), 1)
                self.assertEqual(html.unescape(notes[0]["body"]),
                                 f"{url}\nNo application other than Lark Gate opens http: links.")

        # Named outright, Lark Gate is refused too.
        self.clear_notifications()
        res = self.open("-a", "Lark Gate", "https://example.com/self")
        self.assertEqual(res.returncode, NO_SUCH_APP)
        self.assertIn('"Lark Gate" is Lark Gate itself', res.stderr)
        self.assertEqual(self.started(), {})
        self.assertEqual(len(self.notifications()), 1)

    # ---- the notification -----------------------------------------------------------------

    def test_the_notification_names_the_link_and_the_application(self):
        url = "https://example.com/a?b=1&c=<d>"
        res = self.open("-a", "No Such App", url)
        self.assertEqual(res.returncode, NO_SUCH_APP)
        [note] = self.notifications()
        self.assertEqual(note["app_name"], "Lark Gate")
        self.assertEqual(note["summary"], SUMMARY)
        self.assertEqual(note["replaces_id"], 0)
        self.assertEqual(note["expire_timeout"], -1)
        self.assertEqual(note["hints"].get("desktop-entry"), SELF_ID[:-len(".desktop")])
        # The server shows markup, so the text is escaped for it.
        self.assertNotIn("<", note["body"])
        self.assertIn("&amp;", note["body"])
        self.assertEqual(html.unescape(note["body"]), f'{url}\nThere is no application named "No Such App".')

        # A server without markup gets the text as it is; a long link is shortened to 200 characters.
        caps = Path(str(self.notified) + ".caps")
        caps.write_text("body")
        self.addCleanup(caps.unlink)
        self.clear_notifications()
        long_url = "https://example.com/" + "é" * 400
        res = self.open("-a", "Bus Without Service", long_url)
        self.assertEqual(res.returncode, LAUNCH_FAILED)
        [note] = self.notifications()
        link, reason = note["body"].split("\n", 1)
        self.assertEqual(link, long_url[:199] + "…")
        self.assertTrue(reason.startswith('"Bus Without Service" could not be started: '), reason)

    def test_a_notification_server_that_does_not_answer_costs_about_a_second(self):
        silent = Path(str(self.notified) + ".silent")
        silent.touch()
        self.addCleanup(silent.unlink)
        start = time.monotonic()
        res = self.open("-a", "No Such App", "https://example.com/silent")
        elapsed = time.monotonic() - start
        self.assertEqual(res.returncode, NO_SUCH_APP)
        self.assertIn('no application named "No Such App"', res.stderr)
        self.assertGreater(elapsed, 0.9)
        self.assertLess(elapsed, 3)
        self.assertEqual(self.notifications(), [])


if __name__ == "__main__":
    unittest.main()

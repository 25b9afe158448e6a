"""End-to-end checks of the command bridge in the real web view: answers, refusals, channels, logs."""

import sqlite3
import time
import unittest
from pathlib import Path

from harness import INVOKE_JS, Desktop


# Listens on a channel for one event, emits it with the given payload and returns what arrived.
CHANNEL_JS = """
const [payload, done] = arguments;
const {Channel, invoke} = window.__LARK_GATE__;
const channel = new Channel();
const seen = [];
channel.onmessage = m => {
  seen.push(m);
  if (seen.length === 2) done({seen});
};
invoke("event_listen", {event: "e2e-ping", handler: channel})
  .then(() => invoke("event_emit", {event: "e2e-ping", payload}))
  .then(() => invoke("event_emit", {event: "e2e-ping", payload: "second"}))
  .catch(error => done({error}));
"""


# Posts message text as it is, the way a page could without the page-side helper; answers the envelope.
RAW_JS = """
const [text, done] = arguments;
window.webkit.messageHandlers.larkGate.postMessage(text).then(
  reply => done(JSON.parse(reply)), error => done({ok: false, error: String(error)}));
"""


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop("bridge")
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        cls.app = cls.desktop.start_app(automation=True)
        cls.app.wait_window()
        cls.wd = cls.app.attach_webdriver()

    def invoke(self, cmd, args=None):
        return self.wd.execute_async(INVOKE_JS, cmd, args or {})

    def test_answers_and_refusals(self):
        cases = [
            ("window_list", {}, {"ok": True, "value": ["main", "picker"]}),
            ("window_is_visible", {"label": "main"}, {"ok": True, "value": True}),
            ("app_name", {}, {"ok": True, "value": "Lark Gate"}),
            ("app_version", {}, {"ok": True, "value": "0.1.0"}),
            ("window_inner_size", {"label": "main"}, {"ok": True, "value": {"width": 100, "height": 100}}),
            ("window_close", {"label": "main"}, {"ok": False, "error": "Command window_close not allowed by ACL"}),
            ("window_set_size", {"label": "main", "value": {"width": 500, "height": 500}},
             {"ok": False, "error": "Command window_set_size not allowed by ACL"}),
            ("window_show", {"label": "nowhere"}, {"ok": False, "error": "window not found"}),
            ("window_show", {}, {"ok": False, "error": "command window_show missing required key label"}),
            ("no_such_command", {}, {"ok": False, "error": "Command no_such_command not found"}),
            ("get_installed_apps", {}, {"ok": True, "value": []}),
        ]
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd, args=args):
                got = self.invoke(cmd, args)
                if cmd == "get_installed_apps":
                    self.assertTrue(got["ok"], got)
                    self.assertIsInstance(got["value"], list)
                else:
                    self.assertEqual(got, want)
        # The refused resize really did nothing.
        self.assertEqual(self.desktop.geometry(self.app.wait_window())["width"], 100)

    def test_bad_arguments_are_refused_with_their_reason_and_change_nothing(self):
        deep = 200000
        cases = [
            # (message text, the error; None: answered)
            ('{"cmd":"app_name","args":{"deep":' + "[" * 250 + "]" * 250 + "}}", None),
            ('{"cmd":"app_name","args":{"deep":' + "[" * deep + "]" * deep + "}}",
             "invalid message: values nest deeper than 256 levels"),
            ('{"cmd":"db_select","args":{"db":"sqlite:lark-gate.db","query":"SELECT ?1 AS v","values":'
             + "[" * deep + "]" * deep + "}}", "invalid message: values nest deeper than 256 levels"),
            ('{"cmd":"window_show","args":{"label":"\\ud800"}}',
             "invalid message: not JSON: parse error at line 1, column 45: syntax error while parsing value - "
             "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
             "'\"\\ud800\"'"),
        ]
        for text, error in cases:
            with self.subTest(text=text[:70]):
                got = self.wd.execute_async(RAW_JS, text)
                self.assertEqual(got["ok"], error is None, got)
                if error is not None:
                    self.assertEqual(got["value"], error)

        def invalid(key, cmd, why):
            return {"ok": False, "error": f"invalid args `{key}` for command `{cmd}`: {why}"}

        db = "sqlite:lark-gate.db"
        cases = [
            ("path_resolve_directory", {"directory": 70000},
             invalid("directory", "path_resolve_directory", "invalid value: integer `70000`, expected u16")),
            ("db_select", {"db": db, "query": "SELECT ?1 AS v", "values": "x"},
             invalid("values", "db_select", 'invalid type: string "x", expected a sequence')),
            ("db_execute", {"db": db, "query": "SELECT ?1", "values": {"1": 2}},
             invalid("values", "db_execute", "invalid type: map, expected a sequence")),
            ("db_select", {"db": db, "query": "SELECT ?1 AS v", "values": ["x"]}, {"ok": True, "value": [{"v": "x"}]}),
            ("window_create", {"options": {"label": "e2e-negative", "width": -5}},
             invalid("width", "window_create", "-5 is not a window size, expected 1 to 32767 pixels")),
            ("window_create", {"options": {"label": "e2e-huge", "height": 1e9}},
             invalid("height", "window_create", "1000000000 is not a window size, expected 1 to 32767 pixels")),
        ]
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(self.invoke(cmd, args), want)
        self.assertEqual(self.invoke("window_list")["value"], ["main", "picker"])
        self.assertEqual(self.invoke("app_name"), {"ok": True, "value": "Lark Gate"})

    def test_a_page_reaches_no_file_beside_its_database(self):
        outside = self.desktop.root / "cookies.sqlite"
        con = sqlite3.connect(outside)
        con.execute("CREATE TABLE IF NOT EXISTS c (v)")
        con.close()
        copy = self.desktop.root / "copy.db"
        refused = {"ok": False, "error": "error returned from database: (code: 23) not allowed: ATTACH DATABASE "
                                         "and VACUUM INTO reach files other than this database"}
        for query, values in (("ATTACH DATABASE ?1 AS o", [str(outside)]), ("VACUUM INTO ?1", [str(copy)])):
            with self.subTest(query):
                got = self.invoke("db_execute", {"db": "sqlite:lark-gate.db", "query": query, "values": values})
                self.assertEqual(got, refused)
        self.assertFalse(copy.exists())
        got = self.invoke("db_select", {"db": "sqlite:lark-gate.db", "query": "SELECT count(*) AS n FROM rules"})
        self.assertTrue(got["ok"], got)

    def test_app_config_directory_resolves(self):
        got = self.invoke("path_resolve_directory", {"directory": 13})
        self.assertEqual(got, {"ok": True, "value": str(self.desktop.home / ".config" / "dev.larkgate.lark-gate.app")})

    def test_channel_messages_arrive_in_order_small_and_fetched(self):
        big = "x" * 20000  # over the push limit: fetched by the page
        got = self.wd.execute_async(CHANNEL_JS, big)
        self.assertNotIn("error", got, got)
        self.assertEqual([m["payload"] for m in got["seen"]], [big, "second"])
        self.assertEqual({m["event"] for m in got["seen"]}, {"e2e-ping"})

    def test_page_records_reach_the_log_file(self):
        marker = f"e2e record {time.time()}"
        self.assertEqual(self.invoke("log_write", {"level": 3, "message": marker, "location": "here@x.js:1:2"}),
                         {"ok": True, "value": None})
        self.assertEqual(self.invoke("log_write", {"level": 5, "message": marker + " bare"}),
                         {"ok": True, "value": None})
        bad = self.invoke("log_write", {"level": 9, "message": marker + " never"})
        self.assertFalse(bad["ok"])
        log = Path(self.desktop.env["XDG_STATE_HOME"]) / "dev.larkgate.lark-gate.app" / "Lark Gate.log"
        text = log.read_text()
        self.assertRegex(text, r"\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[webview:here@x\.js:1:2\]\[INFO\] "
                         + marker + "\n")
        self.assertIn("[webview][ERROR] " + marker + " bare\n", text)
        self.assertNotIn(marker + " never", text)
        # The same lines go to standard output.
        self.assertIn("[webview][ERROR] " + marker + " bare", self.app.proc.stdout_text())


if __name__ == "__main__":
    unittest.main()


class DragHandle(unittest.TestCase):
    def test_pressing_on_the_zone_and_moving_moves_the_window(self):
        with Desktop("bridge-drag-handle") as desktop:
            app = desktop.start_app()
            wid = app.wait_window()
            time.sleep(1.0)  # the page's support script must be listening
            before = desktop.geometry(wid)
            centre = (before["x"] + 50, before["y"] + 50)
            desktop.drag(centre, (centre[0] + 200, centre[1] + 120))
            time.sleep(0.5)
            after = desktop.geometry(wid)
            desktop.screenshot("moved")
            self.assertAlmostEqual(after["x"] - before["x"], 200, delta=25, msg=(before, after))
            self.assertAlmostEqual(after["y"] - before["y"], 120, delta=25, msg=(before, after))
            self.assertEqual((after["width"], after["height"]), (100, 100))

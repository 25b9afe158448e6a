"""End-to-end checks of the command bridge in the real web view: answers, refusals, channels, logs."""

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

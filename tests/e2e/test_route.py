"""The main job end to end: a link dragged onto the drop zone opens in the rule's application."""

import json
import subprocess
import time
import unittest
from pathlib import Path

from harness import INVOKE_JS, PYTHON, Desktop
from test_opener import exec_value, recording_folders

CONFIG = "dev.larkgate.lark-gate.app"
RECORD_TIMEOUT = 8  # s: drag, lookup, opener and a Python start


# Desktop id -> (record name, Name)
ENTRIES = {
    "route-work.desktop": ("work", "Work Browser"),
    "route-quotes.desktop": ("quotes", "Browser 'Q' and Spaces"),
    "route-default.desktop": ("default", "Default Browser"),
}
# name, type, matchers, application, active
RULES = [
    ("Switched off", "link", [{"type": "domain", "value": "github.com"}], "Browser 'Q' and Spaces", 0),
    ("Code", "link", [{"type": "domain", "value": "github.com"}, {"type": "domain", "value": "gitlab.com"}],
     "Work Browser", 1),
    ("Docs", "link", [{"type": "domain", "value": "docs.example.net:8443"}], "Browser 'Q' and Spaces", 1),
    ("Files only", "file", [{"type": "domain", "value": "example.org"}], "Work Browser", 1),
    ("Later code rule", "link", [{"type": "domain", "value": "github.com"}], "Default Browser", 1),
]
INSERT = ("INSERT INTO rules (name, type, matchers, application, active, position) "
          "VALUES ($1, $2, $3, $4, $5, (SELECT COALESCE(MAX(position), 0) + 1 FROM rules))")


class Route(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop("route", compositor=False)
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        env = cls.desktop.env
        cls.records, recorder, apps = recording_folders(cls.desktop)
        cls.signals = cls.desktop.root / "signals"
        cls.signals.mkdir()
        for desktop_id, (record, name) in ENTRIES.items():
            # The shell notes the signal handling the application starts with, before Python
            # sets its own.
            argv = ["/bin/sh", "-c", 'grep -E "^Sig(Ign|Blk)" /proc/self/status > "$0"; exec "$@"',
                    cls.signals / record, PYTHON, recorder, "exec", cls.records / record, "%u"]
            extra = "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n" if record == "default" else ""
            (apps / desktop_id).write_text("[Desktop Entry]\nType=Application\n"
                                           f"Exec={exec_value([str(a) for a in argv])}\nName={name}\n{extra}")
        (Path(env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=route-default.desktop\n"
            "x-scheme-handler/http=route-default.desktop\n")

        cls.app = cls.desktop.start_app(automation=True)
        cls.wid = cls.app.wait_window()
        cls.wd = cls.app.attach_webdriver()
        for name, kind, matchers, application, active in RULES:
            got = cls.wd.execute_async(INVOKE_JS, "db_execute", {
                "db": "sqlite:lark-gate.db", "query": INSERT,
                "values": [name, kind, json.dumps(matchers, separators=(",", ":")), application, active]})
            assert got["ok"], got
        # The zone is rendered once the page has built its tray.
        cls.wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=10)

    def setUp(self):
        for f in self.records.iterdir():
            f.unlink()

    def drop(self, text):
        source, grab = self.desktop.start_drag_source(text, x=40, y=40)
        self.addCleanup(source.stop)
        geo = self.desktop.geometry(self.wid)
        self.desktop.drag(grab, (geo["x"] + geo["width"] // 2, geo["y"] + geo["height"] // 2))

    def launched(self, timeout=RECORD_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = {p.name: json.loads(p.read_text())["argv"] for p in self.records.iterdir()
                     if not p.name.endswith(".tmp")}
            if found:
                time.sleep(0.3)  # a second, wrong launch would show up now
                return {p.name: json.loads(p.read_text())["argv"] for p in self.records.iterdir()
                        if not p.name.endswith(".tmp")}
            time.sleep(0.05)
        return {}

    def sqlite3(self, sql):
        """Debian's own sqlite3 shell, writing while the program runs."""
        db = Path(self.desktop.env["XDG_CONFIG_HOME"]) / CONFIG / "lark-gate.db"
        subprocess.run(["sqlite3", str(db), sql], check=True, timeout=10)

    def test_dropped_links_open_in_the_rules_application(self):
        cases = [
            # dropped text, the application's record, the argument it must get
            ("https://github.com/lark/gate", "work", "https://github.com/lark/gate"),
            # Subdomains belong to the domain; a switched-off rule before it is skipped.
            ("https://www.github.com/x", "work", "https://www.github.com/x"),
            ("https://gist.github.com/y", "work", "https://gist.github.com/y"),
            # Opened as a browser writes it: the host in lower case.
            ("https://GitLab.com/Some/Repo", "work", "https://gitlab.com/Some/Repo"),
            # A browser opens evil.example here, so the github.com rule does not take it.
            ("https://evil.example\\@github.com/", "default", "https://evil.example/@github.com/"),
            # A host that only occurs inside a rule's domain is not that domain.
            ("https://hub.com/z", "default", "https://hub.com/z"),
            ("https://docs.example.net:8443/guide", "quotes", "https://docs.example.net:8443/guide"),
            # A matcher with a port takes that port only.
            ("https://docs.example.net:9443/guide", "default", "https://docs.example.net:9443/guide"),
            # Rules for dropped files do not route links.
            ("https://example.org/nothing-matches", "default", "https://example.org/nothing-matches"),
        ]
        log = Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log"
        for text, record, argument in cases:
            with self.subTest(text=text):
                self.setUp()
                self.drop(text)
                self.assertEqual(self.launched(), {record: [argument]})
        self.desktop.screenshot("after-drops")
        lines = log.read_text()
        self.assertIn("][INFO] https://github.com/lark/gate,Work Browser\n", lines)
        self.assertIn("][INFO] https://example.org/nothing-matches,\n", lines)
        self.assertIn("][INFO] Get Matching Rules with URL docs.example.net:8443\n", lines)

    def test_rules_written_by_another_client_and_a_new_order_take_the_next_drop(self):
        # Version-1 columns only, so no position: it comes after every positioned rule.
        self.sqlite3("INSERT INTO rules (name, type, matchers, application) VALUES "
                     "('From the shell', 'link', '[{\"type\":\"domain\",\"value\":\"example.com\"}]', "
                     "'Browser ''Q'' and Spaces')")
        # Past the table's check, as a careless client can write: skipped with a record, nothing else changes.
        self.sqlite3("PRAGMA ignore_check_constraints = 1; INSERT INTO rules (name, type, matchers, application, "
                     "position) VALUES ('Broken', 'link', '[{oops', 'Work Browser', 0)")
        self.addCleanup(self.sqlite3, "DELETE FROM rules WHERE name IN ('Broken', 'From the shell')")
        self.drop("https://www.example.com/shell")
        self.assertEqual(self.launched(), {"quotes": ["https://www.example.com/shell"]})
        log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
        self.assertRegex(log, r"\[routing\]\[WARN\] rule \d+ \(\u201cBroken\u201d\) skipped: its matchers are not a list")

        self.setUp()
        self.sqlite3("UPDATE rules SET position = 0 WHERE name = 'Later code rule'")
        self.addCleanup(self.sqlite3, "UPDATE rules SET position = 5 WHERE name = 'Later code rule'")
        self.drop("https://github.com/reordered")
        self.assertEqual(self.launched(), {"default": ["https://github.com/reordered"]})

    def started(self):
        return {p.name: json.loads(p.read_text()) for p in self.records.iterdir() if not p.name.endswith(".tmp")}

    def test_a_page_reaches_the_opener_with_a_link_and_an_application_only(self):
        def refused(key, why):
            return {"ok": False, "error": f"invalid args `{key}` for command `shell_execute`: {why}"}

        cases = [
            (["-a", "Work Browser", "--evil-option=1"], None,
             refused("args", "open takes an absolute URL, not `--evil-option=1`")),
            (["-a", "Work Browser", "https://example.com/", "--evil-option=1"], None,
             refused("args", "open takes `URL` or `-a NAME URL` and nothing else")),
            (["https://example.com/"], {"env": {"LD_PRELOAD": "/nonexistent/evil.so"}},
             refused("options", "open takes no `env`")),
            (["https://example.com/"], {"cwd": "/tmp"}, refused("options", "open takes no `cwd`")),
        ]
        for args, options, want in cases:
            with self.subTest(args=args, options=options):
                call = {"program": "open", "args": args}
                if options is not None:
                    call["options"] = options
                self.assertEqual(self.wd.execute_async(INVOKE_JS, "shell_execute", call), want)
        self.assertEqual(self.launched(timeout=1), {}, "a refused call started something")

        # What gets through starts the application as the desktop would: none of the program's
        # switches, default signal handling, no descriptor of ours.
        got = self.wd.execute_async(INVOKE_JS, "shell_execute",
                                    {"program": "open", "args": ["-a", "Work Browser", "https://example.com/clean"]})
        self.assertTrue(got["ok"], got)
        self.assertEqual(self.launched(), {"work": ["https://example.com/clean"]})
        record = self.started()["work"]
        self.assertEqual(record["switches"], [])
        self.assertEqual(record["fds"], {})
        self.assertEqual((self.signals / "work").read_text().split(), ["SigBlk:", "0" * 16, "SigIgn:", "0" * 16])

    def test_a_very_long_link_from_a_page_opens_and_the_program_lives_on(self):
        link = "https://a" + "b" * 120000  # far past what a recursive matcher survives, within one argument
        self.assertEqual(self.wd.execute_async(INVOKE_JS, "shell_open", {"path": link}), {"ok": True, "value": None})
        self.assertEqual(self.launched(), {"default": [link]})
        self.setUp()
        self.drop("https://github.com/still-routing")
        self.assertEqual(self.launched(), {"work": ["https://github.com/still-routing"]})

    def test_a_page_closing_the_database_leaves_routing_alone(self):
        self.addCleanup(self.wd.execute_async, INVOKE_JS, "db_load", {"db": "sqlite:lark-gate.db"})
        self.assertEqual(self.wd.execute_async(INVOKE_JS, "db_close", {}), {"ok": True, "value": True})
        self.drop("https://github.com/after-close")
        self.assertEqual(self.launched(), {"work": ["https://github.com/after-close"]})

    def test_a_dropped_word_opens_nothing(self):
        self.drop("hello")
        self.assertEqual(self.launched(timeout=3), {})


if __name__ == "__main__":
    unittest.main()

"""Private windows and Firefox containers as link targets, through the running program: a rule names
one, or the picker's Shift+Enter chooses a browser's private window, and the stand-in browser is
started with the arguments the real one takes."""

import json
import time
import urllib.parse
import unittest
from pathlib import Path

from harness import app_binary, window_handle
from test_handler import PICKER_TITLE, HandlerCase

CONTAINERS = {
    "version": 5,
    "lastUserContextId": 2,
    "identities": [
        {"icon": "briefcase", "color": "orange", "l10nId": "user-context-work", "public": True, "userContextId": 2},
        {"icon": "tree", "color": "red", "name": "Team \"A\" & B", "public": True, "userContextId": 3},
        {"public": False, "icon": "", "color": "", "name": "userContextIdInternal.thumbnail",
         "userContextId": 4294967295},
    ],
}


class PrivateWindowsAndContainers(HandlerCase):
    BROWSERS = {
        "firefox.desktop": ("firefox", "Fake Firefox", True),
        "chromium.desktop": ("chromium", "Fake Chromium", True),
    }
    PREVIOUS_DEFAULT = "chromium.desktop"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Where Firefox keeps its list in a home without ~/.mozilla.
        folder = Path(cls.desktop.env["XDG_CONFIG_HOME"]) / "mozilla" / "firefox"
        cls.profile = folder / "k3y.main"
        cls.profile.mkdir(parents=True)
        (folder / "profiles.ini").write_text("[Profile0]\nName=main\nIsRelative=1\nPath=k3y.main\n\n"
                                             "[General]\nStartWithLastProfile=1\nVersion=2\n")
        (cls.profile / "containers.json").write_text(json.dumps(CONTAINERS))
        rules = (("private.example", "Fake Chromium — Private window"),
                 ("work.example", "Fake Firefox — main — Container Work"),
                 ("team.example", 'Fake Firefox — main — Container Team "A" & B'),
                 ("own.example", "Fake Firefox — main — Private window"))
        for position, (value, target) in enumerate(rules, 1):
            got = cls.invoke("db_execute", {
                "db": "sqlite:lark-gate.db",
                "query": "INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, 'link', $2, $3, $4)",
                "values": [value, json.dumps([{"type": "domain", "value": value}]), target, position]})
            assert got["ok"], got
        assert cls.invoke("route_decide", {"url": "https://private.example/"})["ok"]

    def test_a_rule_opens_its_link_in_a_private_window_or_a_container(self):
        profile = str(self.profile)

        def contained(name, url):
            quote = lambda s: urllib.parse.quote(s, safe="")  # noqa: E731
            return f"ext+container:name={quote(name)}&url={quote(url)}"

        cases = [
            ("https://private.example/a?b=c&d", "chromium", lambda u: ["--incognito", u]),
            ("https://work.example/x?y=1&z=$(id)%20", "firefox", lambda u: ["--profile", profile, contained("Work", u)]),
            ("https://team.example/-x", "firefox", lambda u: ["--profile", profile, contained('Team "A" & B', u)]),
            ("https://own.example/", "firefox", lambda u: ["--profile", profile, "--private-window", u]),
        ]
        for url, record, argv in cases:
            with self.subTest(url=url):
                self.setUp()
                got = self.client(app_binary(), url)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(self.launched(), {record: argv(url)})

    def test_the_rules_tab_offers_the_private_windows_and_containers(self):
        names = [a["name"] for a in self.invoke("get_installed_apps")["value"]]
        for name in ("Fake Chromium — Private window", "Fake Firefox — Private window",
                     "Fake Firefox — main", "Fake Firefox — main — Private window",
                     "Fake Firefox — main — Container Work", 'Fake Firefox — main — Container Team "A" & B'):
            self.assertIn(name, names)
        self.assertFalse([n for n in names if "userContextIdInternal" in n])

    def test_shift_enter_in_the_picker_opens_a_private_window(self):
        rid = self.invoke("store_load", {"path": "settings.json"})["value"]
        self.invoke("store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "ask"})
        self.addCleanup(self.invoke, "store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "fallback"})
        url = "https://news.example.org/private?q=1"
        self.assertEqual(self.client(app_binary(), url).returncode, 0)
        self.desktop.wait_window(PICKER_TITLE, timeout=10)
        self.assertEqual(self.launched(timeout=1), {}, "nothing opens before the user chooses")
        main = self.wd.window_handle()
        self.wd.switch_window(window_handle(self.wd, "picker"))
        self.addCleanup(self.wd.switch_window, main)
        self.wd.wait_for("return document.querySelector('[data-testid=picker-url]')?.textContent"
                         f" === {json.dumps(url)}", timeout=10)
        keys = [a for c in "Fake Fi" for a in ({"type": "keyDown", "value": c}, {"type": "keyUp", "value": c})]
        self.wd.request("POST", f"/session/{self.wd.session_id}/actions", {"actions": [{
            "type": "key", "id": "keyboard", "actions": keys}]})
        self.wd.wait_for("return [...document.querySelectorAll('[role=option]')].map(o => o.textContent)"
                         ".join('|') === '1Fake Firefox'", timeout=5)
        # Shift held while Enter goes down.
        self.wd.request("POST", f"/session/{self.wd.session_id}/actions", {"actions": [{
            "type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": "\ue008"}, {"type": "keyDown", "value": "\ue007"},
                {"type": "keyUp", "value": "\ue007"}, {"type": "keyUp", "value": "\ue008"}]}]})
        self.assertEqual(self.launched(), {"firefox": ["--private-window", url]})
        deadline = time.monotonic() + 5
        while self.desktop.find_windows(PICKER_TITLE, visible_only=True) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.desktop.find_windows(PICKER_TITLE, visible_only=True), [])


if __name__ == "__main__":
    unittest.main()

"""Rules with conditions on where a link came from and the keys held, written by the sqlite3 shell
and read by the running program: `lark-gate --which URL --from APP --holding KEYS` and route_decide
from a page each decide as if the link came from there; a clicked link whose source nobody could
tell never takes a rule that asks for one."""

import subprocess
import unittest
from pathlib import Path

from harness import app_binary
from test_handler import CONFIG, HandlerCase

LINK = "https://docs.example.com/page"


class RuleConditions(HandlerCase):
    BROWSERS = {
        "recorder-a.desktop": ("a", "Recorder A", True),
        "recorder-b.desktop": ("b", "Recorder B", True),
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The application links come from: an installed entry of its own, so --from names it.
        apps = Path(cls.desktop.env["XDG_DATA_HOME"]) / "applications"
        (apps / "chat.desktop").write_text("[Desktop Entry]\nType=Application\nExec=true\nName=Chat\n")
        database = Path(cls.desktop.env["XDG_CONFIG_HOME"]) / CONFIG / "lark-gate.db"
        # Through Debian's sqlite3 shell, as any other client writes: the first from Chat only, the
        # second for every link of the domain, the third with Shift held.
        subprocess.run(["sqlite3", "-bail", str(database)], check=True, timeout=30, text=True, input=(
            "INSERT INTO rules (name, type, matchers, application, position, conditions) VALUES "
            "('From chat', 'link', '[{\"type\":\"domain\",\"value\":\"example.com\"}]', 'Recorder A', 1, "
            "'{\"source\":{\"apps\":[\"chat.desktop\"]}}'), "
            "('Docs', 'link', '[{\"type\":\"domain\",\"value\":\"example.com\"}]', 'Recorder B', 2, NULL), "
            "('Held', 'link', '[]', 'Recorder A', 0, '{\"modifiers\":[\"shift\"]}');\n"))

    def which(self, *extra):
        return self.client(app_binary(), "--which", LINK, *extra)

    def test_which_decides_as_if_from_the_application_given(self):
        got = self.which("--from", "chat")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("As if from: Chat (chat.desktop)\n", got.stdout)
        self.assertIn("Opens in: Recorder A\nRule: From chat", got.stdout)
        self.assertIn("Why: the link's host docs.example.com is a subdomain of example.com; "
                      "it came from Chat (chat.desktop)\n", got.stdout)
        self.assertIn("Also matching: Docs", got.stdout)

        for other in (["--from", "xterm"], [], ["--holding", "none"]):
            with self.subTest(other=other):
                got = self.which(*other)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertIn("Opens in: Recorder B\nRule: Docs", got.stdout)
                self.assertNotIn("From chat", got.stdout)

        got = self.which("--from=Chat.desktop", "--holding=Shift,ctrl")
        self.assertIn("Holding: Shift+Ctrl\n", got.stdout)
        self.assertIn("Opens in: Recorder A\nRule: Held", got.stdout)
        self.assertIn("Why: Shift was held\n", got.stdout)

    def test_bad_values_are_refused_with_the_reason(self):
        for argv, said in (
            (["--which", LINK, "--from", ""], "--from needs an application id"),
            (["--which", LINK, "--from", "../x"], "is no application id"),
            (["--which", LINK, "--from"], "--from needs a value"),
            (["--which", LINK, "--holding", "shift,meta"], "--holding: unknown key \u201cmeta\u201d"),
            (["--which", LINK, "--holding", "shift,"], "--holding: a comma with no key after it"),
            ([LINK, "--from", "chat"], "--from and --holding go with --which"),
        ):
            with self.subTest(argv=argv):
                got = self.client(app_binary(), *argv)
                self.assertEqual(got.returncode, 2, got.stdout)
                self.assertIn(said, got.stderr)
        self.assertEqual(self.launched(timeout=2), {})

    def test_route_decide_takes_an_origin_from_the_page(self):
        chat = {"source": {"desktopId": "chat.desktop", "name": "Chat"}, "modifiers": []}
        got = self.invoke("route_decide", {"url": LINK, "all": True, "origin": chat})
        self.assertTrue(got["ok"], got)
        decision = got["value"]
        self.assertEqual(decision["application"], "Recorder A")
        self.assertEqual(decision["rule"]["conditions"], {"source": {"not": False, "apps": ["chat.desktop"]}})
        self.assertEqual([m["name"] for m in decision["matches"]], ["From chat", "Docs"])
        self.assertEqual(decision["origin"]["source"]["certainty"], "sure")

        got = self.invoke("route_decide", {"url": LINK, "origin": {"modifiers": ["shift"]}})
        self.assertEqual(got["value"]["rule"]["name"], "Held")
        self.assertIsNone(got["value"]["rule"]["matcher"])
        got = self.invoke("route_decide", {"url": LINK})
        self.assertEqual(got["value"]["application"], "Recorder B")

        got = self.invoke("route_decide", {"url": LINK, "origin": {"source": {"desktopId": 7}}})
        self.assertFalse(got["ok"])
        self.assertIn("origin: source.desktopId is not text", str(got))

    def test_a_clicked_link_from_an_unknown_source_skips_the_source_rule(self):
        got = self.client(app_binary(), LINK)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.launched(), {"b": [LINK]})


if __name__ == "__main__":
    unittest.main()

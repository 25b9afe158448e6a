"""Rules a user carries: `lark-gate --export` from one home, `--import` (and `--dry-run`) into
another, and the same answers from `--which` in both; bad files refused with exit status 2 and the
rules untouched; an import while Lark Gate runs is seen by it at once."""

import json
import os
import re
import sqlite3
import subprocess
import unittest

from harness import INVOKE_JS, Desktop, app_binary

CONFIG = "dev.larkgate.lark-gate.app"

# Written by the sqlite3 shell, as any other client writes: a pattern, a rule with a source
# condition, one switched off, one without a place of its own.
SHELL_RULES = r"""
INSERT INTO rules (name, type, matchers, application, position, active, conditions, combination) VALUES
 ('Pulls', 'link', '[{"type":"regex","value":"github\\.com/.+/pull/\\d+"}]', 'Review App', 0, 1, NULL, 'any'),
 ('Chat', 'link', '[{"type":"domain","value":"example.com"}]', 'Chat Browser', 3, 1,
  '{"source":{"not":false,"apps":["xterm"]}}', 'any'),
 ('Off', 'link', '[{"type":"domain","value":"example.org"}]', 'Never', 4, 0, NULL, 'any'),
 ('Both', 'link', '[{"type":"domain","value":"docs.example"},{"type":"prefix","value":"https://docs.example/private/"}]',
  'Vault', 5, 1, NULL, 'all'),
 ('Late', 'link', '[{"type":"host","value":"late.example"}]', 'Late App', NULL, 1, NULL, 'any');
INSERT INTO rewrites (name, pattern, replacement, position) VALUES ('To GitHub', '//gitlab\.example/', '//github.com/', 1);
"""
PAGE_INSERT = ("INSERT INTO rules (name, type, matchers, application, position) "
               "VALUES ($1, 'link', $2, $3, (SELECT COALESCE(MAX(position), 0) + 1 FROM rules))")
WRAPPER = {"name": "Mine", "host": "r.example", "subdomains": False, "path": "/go", "param": "to"}

LINKS = [
    ("https://github.com/a/b",),
    ("https://github.com/a/b/pull/12",),
    ("https://gist.github.com/x",),
    ("https://example.com/",),
    ("https://example.com/", "--from", "xterm"),
    ("https://example.org/",),
    ("https://docs.example/private/x",),
    ("https://docs.example/public",),
    ("https://late.example/",),
    ("https://r.example/go?to=https%3A%2F%2Fgithub.com%2Fa",),
    ("https://nothing.example/",),
    ("https://gitlab.example/a/b",),
]


def config_dir(desktop):
    return desktop.home / ".config" / CONFIG


def rules_of(desktop):
    """Every column of every rule, for before/after comparisons."""
    con = sqlite3.connect(config_dir(desktop) / "lark-gate.db")
    try:
        return con.execute("SELECT id, name, type, matchers, application, active, position, conditions, "
                           "combination, updated_at FROM rules ORDER BY id").fetchall()
    finally:
        con.close()


def run(desktop, *argv):
    return subprocess.run([app_binary(), *map(str, argv)], env=desktop.env, capture_output=True, text=True,
                          timeout=60)


def answers(desktop):
    """What --which says for each link, without the rules' ids (they differ between homes)."""
    out = []
    for link in LINKS:
        got = run(desktop, "--which", *link)
        out.append((got.returncode, re.sub(r" \(#\d+(, |\))", r" (\1", got.stdout)))
    return out


class CarryRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The first home: rules from the page and from the sqlite3 shell, a wrapper and a preference
        # set through the page's store.
        cls.first = Desktop("transfer-first")
        cls.first.start()
        app = cls.first.start_app(automation=True)
        app.wait_window()
        wd = app.attach_webdriver()

        def invoke(cmd, args):
            got = wd.execute_async(INVOKE_JS, cmd, args)
            assert got.get("ok"), got
            return got["value"]

        invoke("db_execute", {"db": "sqlite:lark-gate.db", "query": PAGE_INSERT,
                              "values": ["Code", json.dumps([{"type": "domain", "value": "github.com"}]),
                                         "Code Browser"]})
        rid = invoke("store_load", {"path": "settings.json"})
        invoke("store_set", {"rid": rid, "key": "linkWrappers", "value": [WRAPPER]})
        invoke("store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "ask"})
        invoke("store_save", {"rid": rid})
        subprocess.run(["sqlite3", "-bail", str(config_dir(cls.first) / "lark-gate.db")], check=True, timeout=30,
                       text=True, input=SHELL_RULES)
        app.stop()
        cls.file = cls.first.root / "rules.json"

    @classmethod
    def tearDownClass(cls):
        cls.first.close()

    def export(self):
        got = run(self.first, "--export", self.file, "--force")
        self.assertEqual(got.returncode, 0, got.stderr)
        return got

    def test_a_fresh_home_answers_every_link_as_the_first(self):
        got = self.export()
        self.assertIn("Exported 6 rules, 1 rewrite, 1 wrapper and 1 preference to ", got.stdout)
        document = json.loads(self.file.read_text())
        self.assertEqual((document["format"], document["version"]), ("lark-gate-rules", 1))
        self.assertEqual(document["wrappers"], [WRAPPER])
        self.assertEqual(document["preferences"], {"whenNoRuleMatches": "ask"})
        # Never written over unasked.
        again = run(self.first, "--export", self.file)
        self.assertEqual(again.returncode, 2)
        self.assertIn("the file exists; --force replaces it", again.stderr)

        with Desktop("transfer-second") as second:
            dry = run(second, "--import", self.file, "--dry-run")
            self.assertEqual(dry.returncode, 0, dry.stderr)
            self.assertIn("Rules added: 6\n  Pulls\n  Code\n", dry.stdout)
            self.assertIn("Rewrites added: 1\n  To GitHub\n", dry.stdout)
            self.assertIn("Wrappers added: 1\n  Mine\n", dry.stdout)
            self.assertIn("A dry run: nothing was changed.", dry.stdout)
            self.assertEqual(sorted(p.name for p in config_dir(second).iterdir()), ["first-run.json"])

            done = run(second, "--import", self.file)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("Imported.", done.stdout)
            self.assertEqual(answers(second), answers(self.first))
            settings = json.loads((config_dir(second) / "settings.json").read_text())
            self.assertEqual(settings, {"linkWrappers": [WRAPPER], "whenNoRuleMatches": "ask"})

            # The same file again changes nothing.
            before = rules_of(second)
            again = run(second, "--import", self.file)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIn("Rules added: 0\nRules replaced: 0\nRules already the same: 6\n", again.stdout)
            self.assertEqual(rules_of(second), before)

    def test_bad_files_are_refused_with_the_first_problem_and_change_nothing(self):
        self.export()
        with Desktop("transfer-refused") as home:
            self.assertEqual(run(home, "--import", self.file).returncode, 0)
            before = rules_of(home)
            settings_before = (config_dir(home) / "settings.json").read_bytes()
            document = json.loads(self.file.read_text())
            newer = dict(document, version=2)
            unknown_kind = json.loads(json.dumps(document))
            unknown_kind["rules"][1]["matchers"][0]["kind"] = "foo"
            unknown_kind["rules"][0]["application"] = "Changed"  # would change a rule, were it taken
            bad_regex = json.loads(json.dumps(document))
            bad_regex["rules"][0]["matchers"][0]["value"] = "(unclosed"
            huge = home.root / "huge.json"
            with open(huge, "wb") as f:
                f.truncate(100 << 20)
            cases = [
                ("huge", huge, "larger than 64 MiB"),
                ("newer", json.dumps(newer), "version: written by a newer Lark Gate (version 2)"),
                ("kind", json.dumps(unknown_kind), 'rules[1].matchers[0].kind: unknown kind "foo"'),
                ("regex", json.dumps(bad_regex), "rules[0].matchers[0].value: "),
                ("text", "name,domain\nCode,github.com\n", "not a JSON document"),
                ("dupes", json.dumps(dict(document, rules=document["rules"] + document["rules"][:1])),
                 'rules[6].name: "Pulls" is already the name of rules[0]'),
            ]
            for name, content, problem in cases:
                with self.subTest(name):
                    path = content if name == "huge" else home.root / f"{name}.json"
                    if name != "huge":
                        path.write_text(content)
                    got = run(home, "--import", path)
                    self.assertEqual(got.returncode, 2, got.stdout)
                    self.assertIn(problem, got.stderr)
                    self.assertIn("nothing was imported", got.stderr)
                    self.assertEqual(rules_of(home), before)
                    self.assertEqual((config_dir(home) / "settings.json").read_bytes(), settings_before)
            missing = run(home, "--import", home.root / "missing.json")
            self.assertEqual(missing.returncode, 1)

    def test_the_running_program_sees_an_import_of_rules_at_once(self):
        self.export()
        document = json.loads(self.file.read_text())
        rules_only = self.first.root / "rules-only.json"
        rules_only.write_text(json.dumps({"format": "lark-gate-rules", "version": 1, "rules": document["rules"]}))
        with Desktop("transfer-running") as home:
            app = home.start_app(automation=True)
            app.wait_window()
            wd = app.attach_webdriver()

            def decide(url):
                got = wd.execute_async(INVOKE_JS, "route_decide", {"url": url})
                self.assertTrue(got.get("ok"), got)
                return [m["application"] for m in got["value"]["matches"]]

            self.assertEqual(decide("https://github.com/a/b"), [])
            # Its preferences are in its memory: a file that would change them is refused whole.
            before = rules_of(home)
            refused = run(home, "--import", self.file)
            self.assertEqual(refused.returncode, 1, refused.stdout)
            self.assertIn("Lark Gate is running", refused.stderr)
            self.assertEqual(rules_of(home), before)

            got = run(home, "--import", rules_only)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(decide("https://github.com/a/b"), ["Code Browser"])
            app.stop()


if __name__ == "__main__":
    unittest.main()

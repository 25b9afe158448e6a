"""End-to-end checks of the rules database: start-up migration, a conflicting ledger, both pages writing."""

import json
import sqlite3
import subprocess
import time
import unittest

from harness import INVOKE_JS, PYTHON, Desktop, HarnessTimeout, wait_for, window_handle
from test_opener import exec_value, recording_folders

CONFIG = "dev.larkgate.lark-gate.app"
CHECKSUM = ("31822c2fe8a6696e7a628fef7fa0baf30d6c7ad7fdc8e9e00995f1788b842b8b"
            "ae91d93267943bd358dc1799569cae1d")
INSERT = "INSERT INTO rules (name, type, matchers, application) VALUES ($1, $2, $3, $4)"

# Starts `count` inserts without waiting, so that the other page can write meanwhile.
START_WRITES_JS = """
const [prefix, count, sql] = arguments;
window.__e2eWrites = Promise.all(Array.from({length: count}, (_, i) =>
  window.__LARK_GATE__.invoke("db_execute", {db: "sqlite:lark-gate.db", query: sql,
    values: [prefix + i, "link", JSON.stringify([{type: "domain", value: prefix + i + ".example"}]), "App"]})));
"""
AWAIT_WRITES_JS = """
const [done] = arguments;
window.__e2eWrites.then(r => done({ok: r.length, last: r[r.length - 1]}), e => done({error: String(e)}));
"""


def database(desktop):
    return desktop.home / ".config" / CONFIG / "lark-gate.db"


class RulesDatabase(unittest.TestCase):
    def test_first_start_migrates_and_a_second_changes_nothing(self):
        with Desktop("rules-first-start") as desktop:
            app = desktop.start_app()
            app.wait_window()
            app.stop()
            con = sqlite3.connect(database(desktop))
            self.assertEqual(con.execute("PRAGMA journal_mode").fetchone()[0], "wal")
            ledger = con.execute("SELECT version, description, success, hex(checksum), execution_time, installed_on "
                                 "FROM _schema_migrations").fetchall()
            con.close()
            self.assertEqual([row[:2] for row in ledger], [(1, "Create Rules Table v1"), (2, "Add rule position"), (3, "Add rewrites"),
                                                           (4, "Add rule conditions"), (5, "Add picker choices"),
                                                           (6, "Add recent links")])
            self.assertEqual(ledger[0][:4], (1, "Create Rules Table v1", 1, CHECKSUM.upper()))
            self.assertGreaterEqual(ledger[0][4], 0)

            app = desktop.start_app()
            app.wait_window()
            app.stop()
            con = sqlite3.connect(database(desktop))
            self.assertEqual(con.execute("SELECT version, description, success, hex(checksum), execution_time, "
                                         "installed_on FROM _schema_migrations").fetchall(), ledger)
            con.close()

    def test_a_conflicting_ledger_ends_start_up_with_101_before_any_window(self):
        with Desktop("rules-conflict") as desktop:
            app = desktop.start_app()
            app.wait_window()
            app.stop()
            con = sqlite3.connect(database(desktop))
            con.execute("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                        "VALUES (99, 'from a newer build', 1, x'00', 0)")
            con.commit()
            con.close()
            app = desktop.start_app()
            self.assertEqual(app.wait_exit(15), 101)
            self.assertIn("migration 99 was previously applied but is missing in the resolved migrations",
                          app.proc.stderr_text())
            self.assertEqual(desktop.find_windows("Lark Gate", visible_only=True), [])

    def test_both_pages_write_at_once_without_loss(self):
        with Desktop("rules-two-pages") as desktop:
            app = desktop.start_app(automation=True)
            app.wait_window()
            wd = app.attach_webdriver()
            main = wd.window_handle()
            opened = wd.execute_async(INVOKE_JS, "window_create", {"options": {
                "label": "settings", "url": "settings.html", "width": 800, "height": 600,
                "title": "Lark Gate - Settings", "center": True}})
            self.assertEqual(opened, {"ok": True, "value": None})
            settings = window_handle(wd, "settings")

            wd.execute(START_WRITES_JS, "main-", 150, INSERT)
            wd.switch_window(settings)
            wd.execute(START_WRITES_JS, "settings-", 150, INSERT)
            got_settings = wd.execute_async(AWAIT_WRITES_JS)
            wd.switch_window(main)
            got_main = wd.execute_async(AWAIT_WRITES_JS)
            self.assertEqual(got_main.get("ok"), 150, got_main)
            self.assertEqual(got_settings.get("ok"), 150, got_settings)
            self.assertEqual(got_main["last"][0], 1)

            rows = wd.execute_async(INVOKE_JS, "db_select", {
                "db": "sqlite:lark-gate.db", "query": "SELECT count(*) AS n, count(DISTINCT id) AS ids FROM rules",
                "values": []})
            self.assertEqual(rows, {"ok": True, "value": [{"n": 300, "ids": 300}]})
            matching = wd.execute_async(INVOKE_JS, "db_select", {
                "db": "sqlite:lark-gate.db",
                "query": "SELECT name from rules WHERE EXISTS (SELECT 1 FROM json_each(matchers) "
                         "WHERE json_each.value LIKE ?)",
                "values": ["%SETTINGS-7.example%"]})
            self.assertEqual(matching, {"ok": True, "value": [{"name": "settings-7"}]})
            app.stop()


LONG_LIST = 12000
# Rule n has the domain site<n>.example; only the last rule's application is installed.
FILL_RULES = (
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count}) "
    "INSERT INTO rules (name, type, matchers, application, position) "
    "SELECT 'rule ' || i, 'link', '[{{\"type\":\"domain\",\"value\":\"site' || i || '.example\"}}]', "
    "CASE WHEN i = {count} THEN 'Work Browser' ELSE 'App ' || i END, i FROM n"
)
ROW_NAMES_JS = "return Array.from(document.querySelectorAll('tbody tr[data-rule-id]'), r => r.cells[1].innerText)"


class LongRuleList(unittest.TestCase):
    def test_the_rules_tab_shows_12000_rules_a_window_at_a_time_and_the_zone_keeps_routing(self):
        with Desktop("rules-long-list") as desktop:
            records, recorder, apps = recording_folders(desktop)
            argv = [PYTHON, recorder, "exec", records / "work", "%u"]
            (apps / "long-work.desktop").write_text("[Desktop Entry]\nType=Application\n"
                                                    f"Exec={exec_value([str(a) for a in argv])}\nName=Work Browser\n")
            app = desktop.start_app(automation=True)
            zone = app.wait_window()
            # Debian's sqlite3 shell fills the table while the program runs, as any other client could.
            subprocess.run(["sqlite3", str(database(desktop)), FILL_RULES.format(count=LONG_LIST)],
                           check=True, timeout=60)
            wd = app.attach_webdriver()
            main = wd.window_handle()
            opened = wd.execute_async(INVOKE_JS, "window_create", {"options": {
                "label": "settings", "url": "settings.html", "width": 800, "height": 600,
                "title": "Lark Gate - Settings", "center": True}})
            self.assertEqual(opened, {"ok": True, "value": None})
            settings = window_handle(wd, "settings")
            # Out of the zone's way, which sits in the middle of the screen.
            window = desktop.wait_window("Lark Gate - Settings")
            desktop.run(["xdotool", "windowsize", window, 560, 420])
            desktop.run(["xdotool", "windowmove", window, 0, 0])

            wd.switch_window(settings)
            wd.wait_for("return document.querySelectorAll('[role=tab]').length === 4", timeout=20)
            tab = next(t for t in wd.find_elements("css selector", "[role=tab]") if wd.element_text(t).strip() == "Rules")
            wd.element_click(tab)
            try:
                wd.wait_for("return document.querySelectorAll('tbody tr[data-rule-id]').length > 0", timeout=30)
            except Exception:
                desktop.screenshot("rules-long-list-no-rows")
                raise
            names = wd.execute(ROW_NAMES_JS)
            self.assertEqual(names[:3], ["rule 1", "rule 2", "rule 3"])
            self.assertLess(len(names), 100, "every rule drawn")
            self.assertEqual(wd.execute("return document.querySelector('[data-slot=rules-count]').innerText"),
                             f"{LONG_LIST} rules")

            wd.execute("window.scrollTo(0, document.documentElement.scrollHeight)")
            wd.wait_for(f"return Array.from(document.querySelectorAll('tbody tr[data-rule-id]'))"
                        f".some(r => r.cells[1].innerText === 'rule {LONG_LIST}')", timeout=20)
            names = wd.execute(ROW_NAMES_JS)
            self.assertLess(len(names), 100, "every rule drawn")
            self.assertNotIn("rule 1", names)
            desktop.screenshot("rules-long-list-end")

            # With Settings open on the long list, a dropped link still goes where the last rule says.
            wd.switch_window(main)
            link = f"https://www.site{LONG_LIST}.example/deep"
            source, grab = desktop.start_drag_source(link, x=40, y=460)
            self.addCleanup(source.stop)
            geo = desktop.geometry(zone)
            desktop.drag(grab, (geo["x"] + geo["width"] // 2, geo["y"] + geo["height"] // 2))
            record = records / "work"
            try:
                wait_for(lambda: record.exists() and json.loads(record.read_text()), "the drop to open", timeout=15)
            except HarnessTimeout:
                desktop.screenshot("rules-long-list-drop")
                raise
            self.assertEqual(json.loads(record.read_text())["argv"], [link])
            app.stop()


if __name__ == "__main__":
    unittest.main()

"""Every window's page in one web process; the installed applications kept as the desktop entries
change while Settings is open; a crashed web process costs a reload, not the drop zone; a web
process that keeps crashing leaves links opening, the tray working, a notification offering a
restart, and the pages back after a wait."""

import json
import os
import signal
import subprocess
import time
import unittest
from pathlib import Path

from harness import PYTHON, app_binary, window_handle
from test_opener import NOTIFICATION_SERVER, exec_value, recording_folders
from test_tray import TrayCase

SETTINGS_TITLE = "Lark Gate - Settings"


def process_tree(pid):
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_bytes()
                kids.setdefault(int(stat[stat.rindex(b")") + 2:].split()[1]), []).append(int(entry))
            except (OSError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def web_processes(pid):
    found = []
    for p in process_tree(pid):
        try:
            if Path(f"/proc/{p}/comm").read_text().startswith("WebKitWebProces"):
                found.append(p)
        except OSError:
            pass
    return found


def entry(name):
    return f"[Desktop Entry]\nType=Application\nName={name}\nExec=/bin/true %u\n"


class WebProcess(TrayCase):
    @classmethod
    def setUpClass(cls):
        cls.start("web-process", before_app=cls.install_applications)

    @staticmethod
    def install_applications(desktop):
        apps = Path(desktop.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        for i in range(50):
            (apps / f"e2e-app-{i}.desktop").write_text(entry(f"E2E App {i:02}"))

    def apps_dir(self):
        return Path(self.desktop.env["XDG_DATA_HOME"]) / "applications"

    def open_settings(self):
        self.wd.switch_window(window_handle(self.wd, "main"))
        if "settings" not in self.ok("window_list"):
            self.click_label("Settings")
        self.wait_for(lambda: self.desktop.find_windows(SETTINGS_TITLE, visible_only=True), "the Settings window")
        self.wd.switch_window(window_handle(self.wd, "settings"))

    def installed_names(self):
        return [a["name"] for a in self.ok("get_installed_apps")]

    def test_1_settings_shares_the_drop_zones_web_process(self):
        before = web_processes(self.app.proc.pid)
        self.assertEqual(len(before), 1, before)
        self.open_settings()
        self.assertEqual(self.wd.execute("return window.__LARK_GATE__.label"), "settings")
        self.assertEqual(web_processes(self.app.proc.pid), before)
        # Each page still speaks for its own window.
        self.assertIn("main", self.ok("window_list"))
        self.wd.switch_window(window_handle(self.wd, "main"))
        self.assertEqual(self.wd.execute("return window.__LARK_GATE__.label"), "main")

    def test_2_the_list_follows_entries_added_and_removed_while_settings_is_open(self):
        self.open_settings()
        names = self.installed_names()
        self.assertIn("E2E App 07", names)
        (self.apps_dir() / "e2e-late.desktop").write_text(entry("E2E Late Arrival"))
        (self.apps_dir() / "e2e-app-7.desktop").unlink()
        self.wait_for(lambda: "E2E Late Arrival" in (n := self.installed_names()) and "E2E App 07" not in n,
                      "the list to show the added entry and drop the removed one")
        self.assertTrue(self.app.proc.running())

    def test_3_a_crashed_web_process_reloads_the_drop_zone(self):
        self.open_settings()
        self.wd.switch_window(window_handle(self.wd, "main"))
        (victim,) = web_processes(self.app.proc.pid)
        os.kill(victim, signal.SIGKILL)
        log = Path(self.desktop.env["XDG_STATE_HOME"]) / "dev.larkgate.lark-gate.app" / "Lark Gate.log"
        self.wait_for(lambda: log.exists() and "the web process crashed; reloading the page of window main"
                      in log.read_text(errors="replace"), "the log record of the crash")
        self.assertTrue(self.app.proc.running())
        self.wait_for(lambda: web_processes(self.app.proc.pid) and victim not in web_processes(self.app.proc.pid),
                      "a new web process")

        # WebDriver ends its session with the crash; a new one attaches to the same windows.
        try:
            self.wd.delete_session()
        except Exception:
            pass
        self.wait_for(lambda: self.wd.new_session({}, timeout=10) or True, "a new WebDriver session")

        def answers():
            try:
                self.wd.switch_window(window_handle(self.wd, "main", timeout=2))
                return "main" in self.invoke("window_list").get("value", [])
            except Exception:  # the page is still loading
                return False
        self.wait_for(answers, "the reloaded drop zone to answer")
        self.assertTrue(self.desktop.find_windows("Lark Gate", visible_only=True))


# Desktop file -> (record, Name, extra keys). Broken Browser cannot start: its folder is missing.
BROWSERS = {
    "work-browser.desktop": ("work", "Work Browser", ""),
    "other-browser.desktop": ("other", "Other Browser", ""),
    "broken-browser.desktop": ("broken", "Broken Browser", "Path=/nonexistent/folder\n"),
}
RULES = [("Code", "github.com", "Work Browser"), ("Broken", "broken.example", "Broken Browser")]
STOPPED = "is not reloaded\n"  # the platform's record of a web process that stays down
RESTARTED = "the pages start again\n"
STOP_SUMMARY = "Lark Gate's windows stopped"


class PagesDown(TrayCase):
    """The pages' web process crashing twice in a row, with the real program, tray and bus."""
    RESTART_SECONDS = 3600  # the tests restart the pages themselves

    @classmethod
    def setUpClass(cls):
        cls.start(cls.__name__.lower(), before_app=cls.prepare,
                  app_env={"LARK_GATE_PAGES_RESTART_SECONDS": str(cls.RESTART_SECONDS)})
        cls.log = Path(cls.desktop.env["XDG_STATE_HOME"]) / "dev.larkgate.lark-gate.app" / "Lark Gate.log"
        for name, domain, application in RULES:
            got = cls.invoke("db_execute", {
                "db": "sqlite:lark-gate.db",
                "query": "INSERT INTO rules (name, type, matchers, application, position) "
                         "VALUES ($1, 'link', $2, $3, 1)",
                "values": [name, json.dumps([{"type": "domain", "value": domain}]), application]})
            assert got["ok"], got
        # Under "Ask me" the picker would ask; without the pages it cannot.
        rid = cls.invoke("store_load", {"path": "settings.json"})["value"]
        for key, value in (("fallbackApplication", "Other Browser"), ("whenNoRuleMatches", "ask")):
            assert cls.invoke("store_set", {"rid": rid, "key": key, "value": value})["ok"]
        assert cls.invoke("store_save", {"rid": rid})["ok"]

    @classmethod
    def prepare(cls, desktop):
        cls.records, recorder, apps = recording_folders(desktop)
        for desktop_file, (record, name, extra) in BROWSERS.items():
            argv = [PYTHON, recorder, "exec", cls.records / record, "%u"]
            (apps / desktop_file).write_text(
                "[Desktop Entry]\nType=Application\n"
                f"Exec={exec_value([str(a) for a in argv])}\nName={name}\n{extra}"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)
        cls.notified = desktop.root / "notifications.json"
        # A server that shows actions, as most do.
        Path(str(cls.notified) + ".caps").write_text("actions,body")
        server = desktop.spawn("notifications", [PYTHON, "-c", NOTIFICATION_SERVER, cls.notified])
        cls.wait_for(lambda: "ready" in server.stdout_text().split(), "the notification server")

    def setUp(self):
        for f in self.records.iterdir():
            f.unlink()

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def notes(self):
        if not self.notified.exists():
            return []
        return [json.loads(line) for line in self.notified.read_text().splitlines()]

    def launched(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(not p.name.endswith(".tmp") for p in self.records.iterdir()):
                time.sleep(0.5)  # a second, wrong launch would show up now
                return {p.name: json.loads(p.read_text())["argv"] for p in self.records.iterdir()
                        if not p.name.endswith(".tmp")}
            time.sleep(0.05)
        return {}

    def client(self, *argv):
        return subprocess.run([str(a) for a in argv], env=self.desktop.env, capture_output=True, text=True,
                              timeout=30)

    def stop_pages(self):
        """Ends the web process again and again, each time once its pages are up (the zone's page
        has made its tray anew), until the program gives its pages up. Down already (an earlier
        test left them so), nothing."""
        log = self.log_text()
        if log.rfind(STOPPED) > log.rfind(RESTARTED):
            return
        before = log.count(STOPPED)
        stopped = lambda: self.log_text().count(STOPPED) > before  # noqa: E731
        for _ in range(5):
            seen = len(self.watcher.stdout_text())
            victims = self.wait_for(lambda: web_processes(self.app.proc.pid), "a web process")
            for pid in victims:
                os.kill(pid, signal.SIGKILL)
            self.wait_for(lambda: stopped() or "item " in self.watcher.stdout_text()[seen:],
                          "the pages to stay down or to be up again", timeout=20)
            if stopped():
                break
        self.assertTrue(stopped(), "the pages never stayed down")
        self.assertTrue(self.app.proc.running())

    def wait_pages_back(self):
        self.wait_for(lambda: web_processes(self.app.proc.pid), "a new web process")
        # WebDriver's session ended with the pages; a new one attaches to the same windows.
        try:
            self.wd.delete_session()
        except Exception:
            pass
        self.wait_for(lambda: self.wd.new_session({}, timeout=10) or True, "a new WebDriver session")

        def answers():
            try:
                self.wd.switch_window(window_handle(self.wd, "main", timeout=2))
                return "main" in self.invoke("window_list").get("value", [])
            except Exception:  # still loading
                return False
        self.wait_for(answers, "the drop zone's page to answer", timeout=20)
        self.wait_for(lambda: self.desktop.find_windows("Lark Gate", visible_only=True), "the drop zone shown")

    def stop_note(self):
        return self.wait_for(lambda: [n for n in self.notes() if n["summary"] == STOP_SUMMARY],
                             "the notification that the pages stopped")[-1]


class PagesDownByHand(PagesDown):
    def test_1_links_open_by_the_rules_and_the_fallback(self):
        self.stop_pages()
        for url, record, application in (
                ("https://example.org/no-rule", "other", "Other Browser"),  # "Ask me": no picker to ask
                ("https://github.com/lark/gate", "work", "Work Browser")):
            with self.subTest(url):
                self.setUp()
                got = self.client(app_binary(), url)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(self.launched(), {record: [url]})
                self.assertIn(f"][INFO] {url},{application}\n", self.log_text())
        with self.subTest("an application that does not start"):
            self.setUp()
            url = "https://broken.example/x"
            got = self.client(app_binary(), url)
            self.assertNotEqual(got.returncode, 0)
            self.assertIn(f"cannot open {url}", got.stderr)
            self.assertEqual(self.launched(timeout=1), {})
        # The zone is out of sight: its dead page takes no drop.
        self.assertEqual(self.desktop.find_windows("Lark Gate", visible_only=True), [])

    def test_2_the_notification_offers_a_restart_that_brings_the_pages_back(self):
        self.stop_pages()
        note = self.stop_note()
        self.assertEqual(note["actions"], ["restart", "Restart"])
        self.assertEqual(note["hints"].get("desktop-entry"), "dev.larkgate.lark-gate.app")
        self.bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      "org.larkgate.E2e.Notifications", "E2eInvoke", "(us)", (note["id"], "restart"))
        self.wait_pages_back()
        closed = Path(str(self.notified) + ".closed")
        self.wait_for(lambda: closed.exists() and str(note["id"]) in closed.read_text().split(),
                      "the notification withdrawn")
        # Routed by the page again.
        url = "https://github.com/after-restart"
        self.assertEqual(self.client(app_binary(), url).returncode, 0)
        self.assertEqual(self.launched(), {"work": [url]})

    def test_3_the_trays_settings_brings_the_pages_back_with_settings(self):
        self.stop_pages()
        self.click_label("Settings")
        self.wait_for(lambda: self.desktop.find_windows(SETTINGS_TITLE, visible_only=True), "the Settings window")
        self.wait_pages_back()
        self.wd.switch_window(window_handle(self.wd, "settings"))
        self.assertEqual(self.wd.execute("return window.__LARK_GATE__.label"), "settings")

    def test_9_the_trays_quit_quits(self):
        self.stop_pages()
        self.click_label("Quit")
        self.assertEqual(self.app.wait_exit(10), 0, self.app.proc.stderr_text()[-2000:])


class PagesDownWaiting(PagesDown):
    RESTART_SECONDS = 2

    def test_the_pages_come_back_by_themselves_after_a_wait_that_grows(self):
        self.stop_pages()
        self.wait_pages_back()
        self.assertIn("the pages start again in 2 s", self.log_text())
        # Down again soon after: the next wait is longer, and they come back all the same.
        self.stop_pages()
        self.wait_pages_back()
        self.assertIn("the pages start again in 4 s", self.log_text())


if __name__ == "__main__":
    unittest.main()

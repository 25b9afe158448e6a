"""Every window's page in one web process; the installed applications kept as the desktop entries
change while Settings is open; a crashed web process costs a reload, not the drop zone."""

import os
import signal
import time
import unittest
from pathlib import Path

from harness import window_handle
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


if __name__ == "__main__":
    unittest.main()

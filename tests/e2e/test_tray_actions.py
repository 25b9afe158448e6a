"""The drop zone's own tray menu, clicked over D-Bus as a panel would: Hide/Show, Settings, Quit."""

import sqlite3
import subprocess
import time
import unittest
from pathlib import Path

from harness import PYTHON, app_binary, window_handle
from test_opener import exec_value, recording_folders
from test_tray import ITEM_PATH, TrayCase

SETTINGS_TITLE = "Lark Gate - Settings"


class TrayActions(TrayCase):
    @classmethod
    def setUpClass(cls):
        cls.start("tray-actions")

    def visible_windows(self, title):
        return self.desktop.find_windows(title, visible_only=True)

    def test_1_hide_and_show_name_the_next_action(self):
        self.click_label("Hide")
        self.wait_for(lambda: self.entry("Show"), "the entry reading Show")
        self.assertFalse(self.ok("window_is_visible", {"label": "main"}))
        self.assertEqual(self.visible_windows("Lark Gate"), [])
        self.click_label("Show")
        self.wait_for(lambda: self.entry("Hide"), "the entry reading Hide again")
        self.assertTrue(self.ok("window_is_visible", {"label": "main"}))
        self.wait_for(lambda: len(self.visible_windows("Lark Gate")) == 1, "the drop zone shown again")

    def test_2_settings_opens_one_window_and_a_fresh_one_after_closing(self):
        self.click_label("Settings")
        self.wait_for(lambda: self.visible_windows(SETTINGS_TITLE), "the Settings window")
        self.click_label("Settings")
        time.sleep(1.0)
        self.assertEqual(self.ok("window_list").count("settings"), 1)
        windows = self.visible_windows(SETTINGS_TITLE)
        self.assertEqual(len(windows), 1)
        geo = self.desktop.geometry(windows[0])
        self.assertEqual((geo["width"], geo["height"]), (800, 600))
        self.assertLessEqual(abs(geo["x"] - (1280 - 800) // 2), 3, geo)
        self.desktop.screenshot("settings-from-tray")

        # Closed by the user: the next click makes a new one.
        self.desktop.ask_to_close(windows[0])
        self.wait_for(lambda: "settings" not in self.ok("window_list"), "the Settings window to close")
        self.click_label("Settings")
        self.wait_for(lambda: self.visible_windows(SETTINGS_TITLE), "a fresh Settings window")
        self.assertTrue(self.app.proc.running())

    def test_3_quit_ends_the_process_with_0(self):
        self.click_label("Quit")
        self.assertEqual(self.app.wait_exit(10), 0, self.app.proc.stderr_text()[-2000:])


PICKER_TITLE = "Lark Gate - Open with"
CONFIG = "dev.larkgate.lark-gate.app"
# Routed in this order; the menu shows them newest first, each on one line, literally.
LINKS = ["https://a.example/under_score", "https://b.example/%3Cb%3Ebold%3C/b%3E?q=1",
         "https://c.example/" + "x" * 60 * 1024]
LABELS = ["c.example/" + "x" * 49 + "\u2026", "b.example/<b>bold</b>", "a.example/under_score"]


class RecentLinks(TrayCase):
    """Links routed with `lark-gate URL` are listed in the tray's "Recent links", newest first; one
    chosen there is offered in the picker; they outlive a restart only with "Remember recent links"."""

    @classmethod
    def setUpClass(cls):
        def browser(desktop):
            records, recorder, apps = recording_folders(desktop)
            argv = [PYTHON, recorder, "exec", records / "web", "%u"]
            (apps / "web-browser.desktop").write_text(
                "[Desktop Entry]\nType=Application\nName=Web Browser\n"
                f"Exec={exec_value([str(a) for a in argv])}\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
            subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)
            settings = Path(desktop.env["XDG_CONFIG_HOME"]) / CONFIG
            settings.mkdir(parents=True, exist_ok=True)
            (settings / "settings.json").write_text('{"fallbackApplication": "Web Browser"}')
        cls.start("recent-links", before_app=browser)
        cls.database = Path(cls.desktop.env["XDG_CONFIG_HOME"]) / CONFIG / "lark-gate.db"

    def stored(self):
        con = sqlite3.connect(self.database)
        try:
            return [row[0] for row in con.execute("SELECT url FROM recent_links ORDER BY id DESC")]
        finally:
            con.close()

    def recent_menu(self):
        entry = self.entry("Recent links")
        self.assertIsNotNone(entry, "the tray menu has Recent links")
        return [(e.get("label"), e.get("enabled", True)) for e in entry["children"]]

    def wait_menu(self, labels, what):
        # The panel shows an underscore the item doubles (a single one would be an access key).
        wanted = [(label.replace("_", "__"), True) for label in labels] or [("No links yet", False)]
        self.wait_for(lambda: self.recent_menu() == wanted, what, timeout=15)

    def restart(self, name):
        self.app.stop()
        app, bus_name = self.start_with_tray(name, automation=True)
        type(self).app, type(self).page_name = app, bus_name
        type(self).wd = app.attach_webdriver()

    def set_remember(self, on):
        """Flips "Remember recent links" in Settings, as a user does."""
        self.click_label("Settings")
        main = self.wd.window_handle()
        self.wd.switch_window(window_handle(self.wd, "settings"))
        try:
            self.wd.wait_for("return !!document.querySelector('[data-testid=remember-recent-links]')", timeout=10)
            self.wd.execute("const s = document.querySelector('[data-testid=remember-recent-links]');"
                            f"if ((s.getAttribute('aria-checked') === 'true') !== {str(on).lower()}) s.click();")
            self.wd.wait_for("return document.querySelector('[data-testid=remember-recent-links]')"
                             f".getAttribute('aria-checked') === '{str(on).lower()}'", timeout=5)
        finally:
            self.wd.switch_window(main)

    def test_1_routed_links_are_listed_newest_first_and_nothing_is_stored(self):
        self.wait_menu([], "an empty list at first")
        for url in LINKS:
            got = subprocess.run([str(app_binary()), url], env=self.desktop.env, capture_output=True, timeout=30)
            self.assertEqual(got.returncode, 0, got.stderr)
            # One after the other, so the order is the order sent.
            self.wait_for(lambda: url in [link["url"] for link in self.ok("recent_list")], f"{url[:40]} listed")
        self.wait_menu(LABELS, "the three links in the tray, newest first")
        listed = self.ok("recent_list")
        self.assertEqual([link["url"] for link in listed], LINKS[::-1], "the long link is kept whole")
        self.assertEqual({(link["target"], link["via"]) for link in listed}, {("Web Browser", "default")})
        self.assertEqual(self.stored(), [], "nothing on disk while the preference is off")

    def test_2_choosing_one_offers_it_in_the_picker(self):
        entry = self.entry("Recent links")
        second = [e for e in entry["children"] if e.get("label") == LABELS[1]][0]
        self.click(self.page_name, ITEM_PATH, second["id"])
        self.desktop.wait_window(PICKER_TITLE, timeout=10)
        main = self.wd.window_handle()
        self.wd.switch_window(window_handle(self.wd, "picker"))
        try:
            shown = self.wd.wait_for("return document.querySelector('[data-testid=picker-url]')?.textContent",
                                     timeout=10)
            self.assertEqual(shown, LINKS[1])
            self.assertIn("Recent links", self.wd.execute(
                "return document.querySelector('[data-testid=picker-from]')?.textContent"))
            self.wd.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        finally:
            self.wd.switch_window(main)

    def test_3_remembered_links_outlive_a_restart(self):
        self.set_remember(True)
        self.wait_for(lambda: self.stored() == LINKS[::-1], "the listed links stored once switched on")
        self.restart("remembered")
        self.wait_menu(LABELS, "the stored links in the tray after the restart")
        self.assertEqual([link["url"] for link in self.ok("recent_list")], LINKS[::-1])

    def test_4_switched_off_nothing_is_kept(self):
        self.set_remember(False)
        self.wait_for(lambda: self.stored() == [], "the stored links deleted once switched off")
        self.restart("forgotten")
        self.wait_menu([], "an empty list after the restart")
        self.assertEqual(self.ok("recent_list"), [])
        self.assertEqual(self.stored(), [])


if __name__ == "__main__":
    unittest.main()

"""The drop zone's own tray menu, clicked over D-Bus as a panel would: Hide/Show, Settings, Quit."""

import time
import unittest

from harness import window_handle
from test_tray import TrayCase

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
        main = self.wd.window_handle()
        settings = window_handle(self.wd, "settings")
        self.wd.switch_window(settings)
        self.wd.close_window()
        self.wd.switch_window(main)
        self.wait_for(lambda: "settings" not in self.ok("window_list"), "the Settings window to close")
        self.click_label("Settings")
        self.wait_for(lambda: self.visible_windows(SETTINGS_TITLE), "a fresh Settings window")
        self.assertTrue(self.app.proc.running())

    def test_3_quit_ends_the_process_with_0(self):
        self.click_label("Quit")
        self.assertEqual(self.app.wait_exit(10), 0, self.app.proc.stderr_text()[-2000:])


if __name__ == "__main__":
    unittest.main()

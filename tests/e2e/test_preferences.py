"""The General tab end to end: the switches, "settings.json", the autostart entry, across windows and runs."""

import json
import time
import unittest
from pathlib import Path

from harness import window_handle
from test_tray import TrayCase

CONFIG_DIR = ("home", ".config", "dev.larkgate.lark-gate.app")
LAUNCH = "launch-at-login"
PROTECTION = "content-protected"


class Preferences(TrayCase):
    @classmethod
    def setUpClass(cls):
        cls.start("preferences")

    def settings_file(self):
        return self.desktop.root.joinpath(*CONFIG_DIR, "settings.json")

    def autostart_entries(self):
        return sorted(Path(self.desktop.env["XDG_CONFIG_HOME"], "autostart").glob("*.desktop"))

    def stored(self):
        try:
            return json.loads(self.settings_file().read_text())
        except (OSError, ValueError):
            return None

    def open_settings(self):
        main = self.wd.window_handle()
        self.click_label("Settings")
        self.wd.switch_window(window_handle(self.wd, "settings"))
        self.wd.wait_for(f"return !!document.querySelector('[data-testid={LAUNCH}]')", timeout=10)
        return main

    def close_settings(self, main):
        # Closed as its title bar's button does, after WebDriver is back on the drop zone's page.
        self.wd.switch_window(main)
        self.desktop.ask_to_close(self.desktop.wait_window("Lark Gate - Settings"))
        self.wait_for(lambda: "settings" not in self.ok("window_list"), "the Settings window to close")

    def shows(self, testid):
        return self.wd.execute(f"return document.querySelector('[data-testid={testid}]').getAttribute('aria-checked')")

    def flip(self, testid):
        before = self.shows(testid)
        el = self.wd.find_element("css selector", f"[data-testid={testid}]")
        self.wd.element_click(el)
        self.wait_for(lambda: self.shows(testid) != before, f"{testid} to flip")

    def restart(self):
        self.click_label("Quit")
        self.assertEqual(self.app.wait_exit(10), 0, self.app.proc.stderr_text()[-2000:])
        cls = type(self)
        cls.app, cls.page_name = self.start_with_tray("app-restarted", automation=True)
        cls.wd = cls.app.attach_webdriver()

    def test_switches_are_stored_applied_and_read_back(self):
        main = self.open_settings()
        self.assertEqual((self.shows(LAUNCH), self.shows(PROTECTION)), ("false", "true"))
        # No X11 or Wayland desktop can keep a window out of captures: the switch says so and is off limits.
        self.assertTrue(self.wd.execute(f"return document.querySelector('[data-testid={PROTECTION}]').disabled"))
        self.assertIn("Has no effect on Linux desktops",
                      self.wd.execute("return document.querySelector('[data-slot=preference-note]').textContent"))
        time.sleep(0.3)
        self.assertFalse(self.settings_file().exists(), "nothing is written before a change")

        self.flip(LAUNCH)
        self.wait_for(lambda: self.stored() == {"launchAtLogin": True}, "settings.json with the preference")
        self.assertEqual(len(self.settings_file().read_text().split("\n")), 3)
        entries = self.wait_for(self.autostart_entries, "the autostart entry")
        text = entries[0].read_text()
        self.assertIn("--flag1 --flag2", text)
        self.assertIn(str(Path(self.app.proc.argv[0]).resolve()), text)

        self.flip(LAUNCH)
        self.wait_for(lambda: not self.autostart_entries(), "the autostart entry removed")
        self.wait_for(lambda: self.stored() == {"launchAtLogin": False}, "launch off")
        self.flip(LAUNCH)
        self.wait_for(self.autostart_entries, "the autostart entry again")

        # A new window of the same run reads the store the program keeps loaded.
        self.close_settings(main)
        self.open_settings()
        self.assertEqual((self.shows(LAUNCH), self.shows(PROTECTION)), ("true", "true"))

        # A hand-broken file does not matter within the run; the exit write replaces it.
        self.settings_file().write_text("[not json")
        self.restart()
        self.assertEqual(self.stored(), {"launchAtLogin": True})
        self.open_settings()
        self.assertEqual((self.shows(LAUNCH), self.shows(PROTECTION)), ("true", "true"))


if __name__ == "__main__":
    unittest.main()

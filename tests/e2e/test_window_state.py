"""Where the windows were is remembered across runs: the drop zone moved, Quit, start again."""

import json
import time
import unittest

from test_tray import TrayCase

CONFIG_DIR = ("home", ".config", "dev.larkgate.lark-gate.app")
SETTINGS_TITLE = "Lark Gate - Settings"
FIELDS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]


class WindowState(TrayCase):
    @classmethod
    def setUpClass(cls):
        cls.start("window-state")

    def state_file(self):
        return self.desktop.root.joinpath(*CONFIG_DIR, ".window-state.json")

    def position(self, wid):
        geo = self.desktop.geometry(wid)
        return geo["x"], geo["y"]

    def test_0_settings_reopens_where_it_was_closed(self):
        self.click_label("Settings")
        wid = self.desktop.wait_window(SETTINGS_TITLE)
        self.desktop.run(["xdotool", "windowmove", wid, 40, 30])
        self.wait_for(lambda: self.position(wid) == (40, 30), "the Settings window moved")
        time.sleep(0.2)
        # Closed as its title bar's button does; WebDriver stays on the drop zone's page.
        self.desktop.ask_to_close(wid)
        self.wait_for(lambda: "settings" not in self.ok("window_list"), "the Settings window to close")

        self.click_label("Settings")
        wid = self.desktop.wait_window(SETTINGS_TITLE)
        # Not centred as a new window would be: where it was closed, at its size.
        self.wait_for(lambda: self.position(wid) == (40, 30), "the Settings window where it was closed")
        geo = self.desktop.geometry(wid)
        self.assertEqual((geo["width"], geo["height"]), (800, 600))

    def test_a_moved_drop_zone_comes_back_where_it_was(self):
        # A first start has no file and writes none before exit.
        self.assertFalse(self.state_file().exists())
        wid = self.app.wait_window()
        self.desktop.run(["xdotool", "windowmove", wid, 210, 155])
        self.wait_for(lambda: self.position(wid) == (210, 155), "the drop zone at its new place")
        self.wait_for(lambda: self.ok("window_outer_position", {"label": "main"}) == {"x": 210, "y": 155},
                      "the move seen by the program")
        time.sleep(0.2)  # the move is recorded from the window's configure event

        self.click_label("Quit")
        self.assertEqual(self.app.wait_exit(10), 0, self.app.proc.stderr_text()[-2000:])

        text = self.state_file().read_text()
        saved = json.loads(text)
        self.assertEqual(text, json.dumps(saved, indent=2), "two-blank layout, no final line feed")
        # The picker, made hidden for later, keeps no state.
        self.assertEqual(set(saved), {"main", "settings"})
        self.assertEqual((saved["settings"]["x"], saved["settings"]["y"]), (40, 30))
        main = saved["main"]
        self.assertEqual(list(main), FIELDS)
        self.assertEqual((main["x"], main["y"], main["width"], main["height"]), (210, 155, 100, 100))
        self.assertEqual((main["visible"], main["decorated"], main["maximized"], main["fullscreen"]),
                         (True, False, False, False))

        again = self.desktop.start_app(name="app-again")
        wid = again.wait_window()
        self.wait_for(lambda: self.position(wid) == (210, 155), "the drop zone back at its saved place")
        self.desktop.screenshot("restored")
        again.stop()

    def test_b_a_broken_file_is_ignored(self):
        self.state_file().write_text('{"main": {"width": 100, "height": 100, "x": 3, "y": 4}}')
        app = self.desktop.start_app(name="app-broken-file")
        wid = app.wait_window()
        # Placed as its configuration says: centred on the 1280-wide screen.
        x, _ = self.position(wid)
        self.assertLessEqual(abs(x - (1280 - 100) // 2), 3)
        self.assertTrue(app.running())
        app.stop()

    def test_c_physical_pixels_across_scale_factors(self):
        self.state_file().unlink(missing_ok=True)  # whatever the test before left
        app, tray = self.start_with_tray("app-scale-2", extra_env={"GDK_SCALE": "2"})
        self.click_label("Quit", tray)
        self.assertEqual(app.wait_exit(10), 0, app.proc.stderr_text()[-2000:])
        main = json.loads(self.state_file().read_text())["main"]
        self.assertEqual((main["width"], main["height"]), (200, 200))

        # The same record at scale 1: 200 by 200 points, although the user cannot resize it.
        app = self.desktop.start_app(name="app-scale-1")
        wid = app.wait_window()
        self.wait_for(lambda: self.desktop.geometry(wid)["width"] == 200, "the drop zone at 200 by 200")
        self.assertEqual(self.desktop.geometry(wid)["height"], 200)
        app.stop()


if __name__ == "__main__":
    unittest.main()

"""The drop zone on weston (headless, with XWayland): weston offers no layer shell, so the program
asks the compositor at start and runs through XWayland; a WAYLAND_DISPLAY naming no compositor
falls back to X11 the same way. (weston's X window manager rewrites _NET_WM_STATE and
_NET_WM_DESKTOP with only what it supports, so keep-above and sticky cannot be read back here;
the Xvfb tests read them.)"""

import unittest

from harness import APP_TITLE, size_hints
from wayland import WestonDesktop

XWAYLAND_RECORD = "offers no layer shell; running through XWayland"


class Weston(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = WestonDesktop("weston")
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()

    def zone_on_xwayland(self, app):
        """The zone as an X window on weston's XWayland display: its see-through 100 by 100."""
        wid = self.desktop.wait_window(APP_TITLE, timeout=30, proc=app.proc)
        geo = self.desktop.geometry(wid)
        self.assertEqual((geo["width"], geo["height"], geo["depth"]), (100, 100, 32))
        self.assertEqual(size_hints(self.desktop.xprop(wid).get("WM_NORMAL_HINTS")).get("maximum"), (100, 100))
        return wid

    def test_a_runs_through_xwayland(self):
        app = self.desktop.start_app(name="app")
        self.addCleanup(app.stop)
        self.zone_on_xwayland(app)
        log = self.desktop.wait_for(lambda: XWAYLAND_RECORD in self.desktop.log_text() and self.desktop.log_text(),
                                    "the log record")
        self.assertEqual(log.count(XWAYLAND_RECORD), 1, log)
        self.assertIn(f"(DISPLAY={self.desktop.display})", log)
        self.assertIn("[INFO]", next(line for line in log.splitlines() if XWAYLAND_RECORD in line))

    def test_b_a_wayland_display_that_is_no_compositor_falls_back_to_x11(self):
        missing = f"{self.desktop.env['XDG_RUNTIME_DIR']}/wayland-nobody"
        app = self.desktop.start_app(name="app-dead-socket", extra_env={"WAYLAND_DISPLAY": missing})
        self.addCleanup(app.stop)
        self.zone_on_xwayland(app)
        log = self.desktop.wait_for(lambda: "cannot reach the Wayland compositor" in self.desktop.log_text()
                                    and self.desktop.log_text(), "the log record")
        self.assertIn(f"WAYLAND_DISPLAY={missing}", log)
        self.assertIn(f"running on the X display {self.desktop.display}", log)
        self.assertTrue(app.running())


    def test_c_the_users_gdk_backend_wins(self):
        app = self.desktop.start_app(name="app-native", extra_env={"GDK_BACKEND": "wayland"})
        self.addCleanup(app.stop)
        # The page has run (it logs the configuration folder): the zone exists, natively on weston.
        log = self.desktop.wait_for(lambda: "GDK_BACKEND=wayland chosen by the user" in self.desktop.log_text()
                                    and "[webview][INFO]" in self.desktop.log_text().rsplit("chosen by the user", 1)[1]
                                    and self.desktop.log_text(), "the page's first record")
        self.assertEqual(log.count(XWAYLAND_RECORD), 1, "no second XWayland record")
        self.assertEqual(self.desktop.find_windows(APP_TITLE), [])
        self.assertTrue(app.running())


if __name__ == "__main__":
    unittest.main()

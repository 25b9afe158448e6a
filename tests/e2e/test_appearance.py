"""The Settings page's light or dark look follows the desktop: the GTK theme's dark variant, and
the settings portal's color-scheme (org.freedesktop.appearance) while a portal runs, live."""

import re
import time
import unittest

from harness import PYTHON, E2E_DIR, window_handle
from test_tray import ITEM_PATH, TrayCase

DARK_QUERY = "return matchMedia('(prefers-color-scheme: dark)').matches"
BACKGROUND = "return getComputedStyle(document.body).backgroundColor"


def lightness(colour):
    """0 (black) to 1 (white), from a computed colour in oklch() or rgb() form."""
    m = re.match(r"oklch\(([\d.]+)(%?)", colour)
    if m:
        return float(m.group(1)) / (100 if m.group(2) else 1)
    m = re.match(r"rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)", colour)
    if m:
        return sum(float(v) for v in m.groups()) / 3 / 255
    raise AssertionError(f"a colour in an unknown form: {colour!r}")


class Appearance(TrayCase):
    @classmethod
    def setUpClass(cls):
        cls.start("appearance", compositor=True, app_env={"GTK_THEME": "Adwaita"})

    def restart(self, env):
        """The same home, the app started again with `env`; Settings is opened from its tray."""
        type(self).app.stop()
        seen = len(self.watcher.stdout_text())
        app = self.desktop.start_app(automation=True, extra_env=env)
        app.wait_window()
        type(self).app = app
        type(self).wd = app.attach_webdriver()
        type(self).page_name = self.registered(ITEM_PATH, after=seen)

    def open_settings(self):
        self.wd.switch_window(window_handle(self.wd, "main"))
        if "settings" not in self.invoke("window_list")["value"]:
            self.click_label("Settings")
        self.wd.switch_window(window_handle(self.wd, "settings"))
        self.wd.wait_for("return document.querySelectorAll('[role=tab]').length === 4", timeout=10)

    def look(self, dark, name):
        """Waits for the page to have the dark (or light) look; keeps a screenshot of it."""
        self.wait_for(lambda: self.wd.execute(DARK_QUERY) == dark, f"prefers-color-scheme dark {dark}")
        shade = lightness(self.wd.execute(BACKGROUND))
        if dark:
            self.assertLess(shade, 0.3, "a dark background")
        else:
            self.assertGreater(shade, 0.9, "a light background")
        self.wd.execute_async("const done = arguments[0]; setTimeout(done, 2000);"
                              "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        self.desktop.screenshot(name)

    def start_portal(self, scheme):
        portal = self.desktop.spawn("portal", [PYTHON, str(E2E_DIR / "fake_portal.py"), str(scheme)])
        self.wait_for(lambda: "ready" in portal.stdout_text().split(), "the settings portal")
        return portal

    def set_scheme(self, scheme):
        self.desktop.gdbus_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                "dev.larkgate.test.Appearance.Set", str(scheme))

    def test_follows_the_gtk_theme(self):
        self.restart({"GTK_THEME": "Adwaita"})
        self.open_settings()
        self.look(False, "settings-light-theme")
        self.restart({"GTK_THEME": "Adwaita:dark"})
        self.open_settings()
        self.look(True, "settings-dark-theme")

    def test_follows_the_portal_while_it_runs(self):
        portal = self.start_portal(1)
        try:
            # The theme is light; the desktop's preference, through the portal, wins.
            self.restart({"GTK_THEME": "Adwaita"})
            self.open_settings()
            self.look(True, "settings-portal-dark")
            # Changed while the window is open.
            self.set_scheme(2)
            self.look(False, "settings-portal-light")
            self.set_scheme(1)
            self.look(True, "settings-portal-dark-again")
            # No preference: the theme decides again.
            self.set_scheme(0)
            self.look(False, "settings-portal-no-preference")
            self.set_scheme(1)
            self.look(True, "settings-portal-dark-before-it-goes")
        finally:
            portal.stop()
        # The portal gone, the theme decides.
        self.look(False, "settings-portal-gone")


if __name__ == "__main__":
    unittest.main()

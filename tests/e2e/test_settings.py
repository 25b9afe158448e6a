"""The Settings window end to end: opened from the tray, a rule added through the dialog and deleted."""

import base64
import sqlite3
import time
import unittest
from pathlib import Path

from test_tray import TrayCase
from webdriver import WebDriverError

APP_NAME = "E2E Browser"
MATCHERS = '[{"type":"domain","value":"github.com"},{"type":"domain","value":"gitlab.com"}]'


class Settings(TrayCase):
    @classmethod
    def setUpClass(cls):
        # With a compositor, as on a desktop: screenshots then show what was painted last.
        cls.start("settings", before_app=cls.install_application, compositor=True)

    @staticmethod
    def install_application(desktop):
        apps = Path(desktop.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "e2e-browser.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName={APP_NAME}\nExec=/bin/true %u\n")

    def element(self, selector, text=None, timeout=5):
        deadline = time.monotonic() + timeout
        while True:
            try:
                for el in self.wd.find_elements("css selector", selector):
                    if text is None or self.wd.element_text(el).strip() == text:
                        return el
            except WebDriverError:  # React re-rendered the node meanwhile
                pass
            if time.monotonic() > deadline:
                self.fail(f"no {selector} {text!r}")
            time.sleep(0.1)

    def shot(self, name):
        # The page as WebKit renders it, once two frames have been drawn since the last change.
        self.wd.execute_async("const done = arguments[0]; setTimeout(done, 2000);"
                              "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        png = self.wd.request("GET", f"/session/{self.wd.session_id}/screenshot")
        self.desktop.artefacts.mkdir(parents=True, exist_ok=True)
        (self.desktop.artefacts / f"{name}.png").write_bytes(base64.b64decode(png))

    def press(self, selector, text=None):
        self.wd.element_click(self.element(selector, text))

    def type_into(self, selector, value):
        el = self.element(selector)
        self.wd.request("POST", f"/session/{self.wd.session_id}/element/{el_id(el)}/value", {"text": value})

    def test_add_and_delete_a_rule_through_the_dialog(self):
        self.click_label("Settings")
        main = self.wd.window_handle()
        self.wait_for(lambda: len(self.wd.window_handles()) == 2, "the Settings window")
        self.wd.switch_window([h for h in self.wd.window_handles() if h != main][0])
        self.wd.wait_for("return document.querySelectorAll('[role=tab]').length === 3", timeout=10)
        self.shot("settings-general")
        self.press("[role=tab]", "About")
        self.shot("settings-about")
        self.press("[role=tab]", "Rules")
        self.element("td, p, div", "No rules added yet")
        self.shot("settings-rules-empty")

        # The untouched dialog, submitted: the three messages.
        self.press("button", "Add Rule")
        self.element("[role=dialog]")
        self.press("[role=dialog] button[type=submit]")
        for message in ("Name is required", "At least one matcher is required", "Application is required"):
            self.element("[role=dialog] p", message)
        self.shot("settings-dialog-messages")

        self.type_into("#rule-name", "Work")
        for value in ("github.com", "gitlab.com"):
            self.type_into("#matcher-value", value)
            self.press("[role=dialog] button", "Add")
        self.press("#rule-application")
        self.press("[role=option]", APP_NAME)
        self.shot("settings-dialog-filled")
        self.press("[role=dialog] button[type=submit]")
        self.wait_for(lambda: not self.wd.find_elements("css selector", "[role=dialog]"), "the dialog to close")
        row = self.element("tbody tr")
        text = self.wd.element_text(row)
        self.assertIn("Work", text)
        self.assertIn("domain = github.com", text)
        self.assertIn("domain = gitlab.com", text)
        self.assertIn(APP_NAME, text)
        self.shot("settings-rules-one")

        db = self.desktop.home / ".config" / "dev.larkgate.lark-gate.app" / "lark-gate.db"
        con = sqlite3.connect(db)
        rows = con.execute("SELECT name, type, matchers, application, active FROM rules").fetchall()
        con.close()
        self.assertEqual(rows, [("Work", "link", MATCHERS, APP_NAME, 1)])

        self.press("button[aria-label=Delete]")
        self.element("td, p, div", "No rules added yet")
        con = sqlite3.connect(db)
        self.assertEqual(con.execute("SELECT count(*) FROM rules").fetchone()[0], 0)
        con.close()


def el_id(element):
    return element if isinstance(element, str) else next(iter(element.values()))


if __name__ == "__main__":
    unittest.main()

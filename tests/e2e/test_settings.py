"""The Settings window end to end: opened from the tray, a rule added through the dialog and deleted."""

import sqlite3
import subprocess
import time
import unittest
from pathlib import Path

from harness import HarnessTimeout, window_handle
from test_tray import TrayCase
from webdriver import WebDriverError

APP_NAME = "E2E Browser"
MATCHERS = '[{"type":"domain","value":"github.com"},{"type":"domain","value":"gitlab.com"}]'


class SettingsWindow(TrayCase):
    """The Settings window driven as a person does; the cases start their own desktop."""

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
        # The screen once two frames have been drawn since the last change. Taken from the X
        # server: the driver's own screenshot never answers for views drawn without compositing.
        self.wd.execute_async("const done = arguments[0]; setTimeout(done, 2000);"
                              "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        self.desktop.artefacts.mkdir(parents=True, exist_ok=True)
        self.desktop.screenshot(name)

    def reload_page(self):
        """Loads the page again and waits for the new one's tabs. Until the old document is gone
        a script may run in it or be cut off by its unloading, so neither counts."""
        self.wd.execute("window.__before_reload = true; location.reload()")

        def loaded():
            try:
                return self.wd.execute("return !window.__before_reload"
                                       " && document.querySelectorAll('[role=tab]').length === 4")
            except WebDriverError:
                return False

        self.wait_for(loaded, "the page loaded again")

    def press(self, selector, text=None):
        self.wd.element_click(self.element(selector, text))

    def choose(self, trigger, option):
        """Picks an option of a select. A click that comes too soon after the list opened is
        ignored, and until the list closes it holds the pointer and the dialog is inert. A click
        on the trigger can be lost too on a busy machine: it is repeated until the list is open."""
        listed = "return !!document.querySelector('[role=listbox]')"
        for _ in range(3):
            self.press(trigger)
            deadline = time.monotonic() + 3
            while not self.wd.execute(listed) and time.monotonic() < deadline:
                time.sleep(0.1)
            if self.wd.execute(listed):
                break
        for _ in range(3):
            self.press("[role=option]", option)
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                if not self.wd.find_elements("css selector", "[role=listbox]"):
                    return
                time.sleep(0.1)
        self.fail(f"the list did not close after choosing {option}")

    def type_into(self, selector, value):
        el = self.element(selector)
        self.wd.request("POST", f"/session/{self.wd.session_id}/element/{el_id(el)}/value", {"text": value})

    def open_settings(self):
        self.wd.switch_window(window_handle(self.wd, "main"))
        if "settings" not in self.invoke("window_list")["value"]:
            self.click_label("Settings")
        self.wd.switch_window(window_handle(self.wd, "settings"))
        self.wd.wait_for("return document.querySelectorAll('[role=tab]').length === 4", timeout=10)

    def database(self):
        return self.desktop.home / ".config" / "dev.larkgate.lark-gate.app" / "lark-gate.db"

    def rows(self, sql):
        con = sqlite3.connect(self.database())
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def keys(self, element, *keys):
        # One key at a time: the sortable list moves on each key press, after its own frame.
        for key in keys:
            self.wd.request("POST", f"/session/{self.wd.session_id}/element/{el_id(element)}/value", {"text": key})
            time.sleep(0.5)

    def clear(self, selector):
        # As a user does it: the element clear command leaves React's own state behind.
        self.keys(self.element(selector), "\ue009a\ue000\ue003")

    def text_of(self, selector):
        # innerText: WebKit's WebDriver gives no text for cells cut short with an ellipsis.
        text = self.wd.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''",
                               selector)
        return (text or "").strip()

    def wait_text(self, selector, expected, timeout=10):
        try:
            self.wait_for(lambda: expected in self.text_of(selector), f"{expected!r} in {selector}", timeout)
        except HarnessTimeout:
            self.fail(f"{expected!r} not in {selector}, which shows {self.text_of(selector)!r}")


class Settings(SettingsWindow):
    @classmethod
    def setUpClass(cls):
        # With a compositor, as on a desktop: screenshots then show what was painted last.
        cls.start("settings", before_app=cls.install_application, compositor=True)

    def test_add_and_delete_a_rule_through_the_dialog(self):
        self.open_settings()
        self.shot("settings-general")
        self.press("[role=tab]", "About")
        # The version the program was built with, from config/app.json.
        self.element("[data-slot=about-version]", "Version 0.1.0")
        self.shot("settings-about")
        self.press("[role=tab]", "Rules")
        self.element("td, p, div", "No rules added yet")
        self.shot("settings-rules-empty")

        # The untouched dialog, submitted: the three messages.
        self.press("button", "Add Rule")
        self.element("[role=dialog]")
        self.press("[role=dialog] button[type=submit]")
        for message in ("Name is required", "At least one matcher or condition is required", "Application is required"):
            self.element("[role=dialog] p", message)
        self.shot("settings-dialog-messages")

        self.type_into("#rule-name", "Work")
        for value in ("github.com", "gitlab.com"):
            self.type_into("#matcher-value", value)
            self.press("[role=dialog] button", "Add")
        self.choose("#rule-application", APP_NAME)
        self.shot("settings-dialog-filled")
        self.press("[role=dialog] button[type=submit]")
        # Asked in the page: the driver can fail a lookup that meets the closing dialog's nodes.
        self.wait_for(lambda: self.wd.execute("return !document.querySelector('[role=dialog]')"), "the dialog to close")
        self.element("tbody tr")
        # The rendered text: WebKit's driver answers "" for a row of cut-short cells.
        text = self.wd.execute("return document.querySelector('tbody tr').innerText")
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


    def test_rules_tab_tester_order_switch_undo_and_edit(self):
        self.open_settings()
        # Written by Debian's sqlite3 shell, as any other client would; the page reads them anew.
        subprocess.run(["sqlite3", str(self.database()),
                        "DELETE FROM rules; INSERT INTO rules (name, type, matchers, application, position) VALUES "
                        "('Code', 'link', '[{\"type\":\"domain\",\"value\":\"github.com\"}]', "
                        f"'{APP_NAME}', 1), "
                        "('Gists', 'link', '[{\"type\":\"host\",\"value\":\"gist.github.com\"}]', "
                        "'Other Browser', 2)"], check=True, timeout=10)
        (code_id,), = self.rows("SELECT id FROM rules WHERE name = 'Code'")
        (gists_id,), = self.rows("SELECT id FROM rules WHERE name = 'Gists'")
        self.reload_page()
        self.press("[role=tab]", "Rules")
        self.element(f"tr[data-rule-id='{gists_id}']")

        # The tester: what the link opens in, the winning rule and why, the others, the row marked.
        self.type_into("#rule-tester", "https://gist.github.com/y")
        self.wait_text("[data-slot=rule-tester-opens]", f"Opens in {APP_NAME}")
        self.assertIn("Code", self.text_of("[data-slot=rule-tester-winner]"))
        self.assertIn("the link's host gist.github.com is a subdomain of github.com",
                      self.text_of("[data-slot=rule-tester-winner]"))
        self.assertIn("Gists: the link's host is gist.github.com", self.text_of("[data-slot=rule-tester-others]"))
        self.element(f"tr[data-rule-id='{code_id}'][data-winner=true]")
        self.shot("settings-rules-tester")

        # Keyboard reordering: Gists to the top; the next decision follows the new order.
        handle = self.element(f"tr[data-rule-id='{gists_id}'] button[aria-label=Reorder]")
        self.keys(handle, "\ue00d", "\ue013", "\ue00d")
        self.wait_for(lambda: self.rows("SELECT id FROM rules ORDER BY position") == [(gists_id,), (code_id,)],
                      "the new order stored")
        self.wait_text("[data-slot=rule-tester-opens]", "Opens in Other Browser")
        self.element(f"tr[data-rule-id='{gists_id}'][data-winner=true]")
        self.shot("settings-rules-reordered")

        # Switched off, the rule is skipped.
        self.press(f"tr[data-rule-id='{gists_id}'] [role=switch][aria-label=Active]")
        self.wait_for(lambda: self.rows(f"SELECT active FROM rules WHERE id = {gists_id}") == [(0,)], "switched off")
        self.wait_text("[data-slot=rule-tester-opens]", f"Opens in {APP_NAME}")

        # Delete, then Undo: the same id and position come back.
        before = self.rows(f"SELECT id, name, matchers, application, position FROM rules WHERE id = {code_id}")
        self.press(f"tr[data-rule-id='{code_id}'] button[aria-label=Delete]")
        self.wait_for(lambda: not self.rows(f"SELECT id FROM rules WHERE id = {code_id}"), "the rule deleted")
        self.element("[data-slot=undo-notice]")
        self.press("[data-slot=undo-notice] button", "Undo")
        self.wait_for(lambda: self.rows(f"SELECT id, name, matchers, application, position FROM rules "
                                        f"WHERE id = {code_id}") == before, "the rule restored")
        self.element(f"tr[data-rule-id='{code_id}']")

        # Edit: the dialog refuses what is no host and a matcher the rule has, then saves.
        self.press(f"tr[data-rule-id='{code_id}'] button[aria-label=Edit]")
        self.element("[role=dialog] h2", "Edit Rule")
        for value, message in (("exa mple.com", "is not a valid host name"),
                               ("GitHub.com", "This rule already has that matcher")):
            self.type_into("#matcher-value", value)
            self.press("[role=dialog] button", "Add")
            self.wait_text("#matcher-error", message)
            self.clear("#matcher-value")
        self.choose("[aria-label='Matcher type']", "Regex")
        self.type_into("#matcher-value", "github\\.com/(")
        self.press("[role=dialog] button", "Add")
        self.wait_text("#matcher-error", "Not a valid regular expression: a parenthesis ( or ) without its partner at the end")
        self.shot("settings-dialog-refused")
        self.clear("#matcher-value")
        self.type_into("#matcher-value", "github\\.com/[^/]+/pull/")
        self.press("[role=dialog] button", "Add")
        self.press("[role=dialog] button[type=submit]", "Save")
        # Asked in the page: the driver can fail a lookup that meets the closing dialog's nodes.
        self.wait_for(lambda: self.wd.execute("return !document.querySelector('[role=dialog]')"), "the dialog to close")
        self.assertEqual(self.rows(f"SELECT matchers FROM rules WHERE id = {code_id}"),
                         [('[{"type":"domain","value":"github.com"},'
                           '{"type":"regex","value":"github\\\\.com/[^/]+/pull/"}]',)])

    def test_follows_rules_and_applications_changed_while_open(self):
        self.open_settings()
        self.press("[role=tab]", "Rules")
        # Another SQLite client (Debian's sqlite3 shell, as the picker's "Always open" would) adds a rule.
        subprocess.run(["sqlite3", str(self.database()),
                        "INSERT INTO rules (name, type, matchers, application, position) VALUES "
                        "('From the shell', 'link', '[{\"type\":\"domain\",\"value\":\"shell.example\"}]', "
                        f"'{APP_NAME}', 99)"], check=True, timeout=10)
        (rule_id,), = self.rows("SELECT id FROM rules WHERE name = 'From the shell'")
        self.element(f"tr[data-rule-id='{rule_id}']", timeout=30)
        self.wait_text(f"tr[data-rule-id='{rule_id}']", "domain = shell.example")
        self.shot("settings-rules-from-the-shell")
        subprocess.run(["sqlite3", str(self.database()), f"DELETE FROM rules WHERE id = {rule_id}"],
                       check=True, timeout=10)
        self.wait_for(lambda: not self.wd.find_elements("css selector", f"tr[data-rule-id='{rule_id}']"),
                      "the deleted rule to go", timeout=20)

        # An application installed meanwhile is offered by the rule dialog.
        apps = Path(self.desktop.env["XDG_DATA_HOME"]) / "applications"
        (apps / "installed-later.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Installed Later\nExec=/bin/true %u\n")
        deadline = time.monotonic() + 20
        names = []
        while True:
            self.press("button", "Add Rule")
            self.press("#rule-application")
            if self.wd.find_elements("css selector", "[role=option]"):
                names = [self.wd.element_text(o).strip()
                         for o in self.wd.find_elements("css selector", "[role=option]")]
                if "Installed Later" in names:
                    break
            self.assertLess(time.monotonic(), deadline, f"Installed Later not offered; the list: {names}")
            # Closed with Escape twice (the list, then the dialog), and asked again.
            self.keys(self.element("[role=listbox]"), "\ue00c")
            self.keys(self.element("[role=dialog]"), "\ue00c")
            time.sleep(0.5)
        self.shot("settings-dialog-installed-later")
        self.keys(self.element("[role=listbox]"), "\ue00c")
        self.keys(self.element("[role=dialog]"), "\ue00c")

    def rect(self, selector):
        return self.wd.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return {left: r.left, top: r.top, right: r.right, bottom: r.bottom,"
            " width: innerWidth, height: innerHeight};", selector)

    def assert_in_view(self, selector):
        r = self.rect(selector)
        self.assertTrue(0 <= r["left"] and r["right"] <= r["width"] and 0 <= r["top"] and r["bottom"] <= r["height"],
                        f"{selector} at {r}, outside the window's {r['width']}x{r['height']}")

    def test_long_values_keep_the_controls_in_view_and_a_long_dialog_fits(self):
        self.open_settings()
        name = ("Long name " * 30)[:300]
        prefix = "https://example.com/" + "p" * 280
        app = ("Browser with a long name " * 12)[:300]
        matchers = ('[{"type":"prefix","value":"%s"},{"type":"domain","value":"github.com"},'
                    '{"type":"regex","value":"%s"}]' % (prefix, "x" * 300))
        con = sqlite3.connect(self.database())
        try:
            con.execute("DELETE FROM rules")
            cur = con.execute("INSERT INTO rules (name, type, matchers, application, position) "
                              "VALUES (?, 'link', ?, ?, 1)", (name, matchers, app))
            rule_id = cur.lastrowid
            con.commit()
        finally:
            con.close()
        self.reload_page()
        self.press("[role=tab]", "Rules")
        row = f"tr[data-rule-id='{rule_id}']"
        self.element(row)

        settings = self.desktop.find_windows("Lark Gate - Settings")[0]
        controls = ("[role=switch][aria-label=Active]", "button[aria-label=Edit]", "button[aria-label=Delete]")
        # No window manager here to maximise: the window is made as large as the screen by hand.
        for size, label in ((None, "default"), ((1280, 1024), "screen-sized")):
            if size:
                self.desktop.run(["xdotool", "windowmove", settings, 0, 0])
                self.desktop.run(["xdotool", "windowsize", settings, *size])
                self.wait_for(lambda: self.wd.execute("return innerWidth") >= size[0] - 20, "the larger window")
            for control in controls:
                self.assert_in_view(f"{row} {control}")
            # The whole values stay a hover away.
            titles = self.wd.execute(
                "return Array.from(document.querySelectorAll(arguments[0] + ' [title]'), e => e.title)", row)
            for value in (name, app, f"prefix = {prefix}"):
                self.assertIn(value, titles)
            self.shot(f"settings-rules-long-{label}")

        # Back to the default size: three long matchers in the Edit dialog still leave its title and
        # Save reachable, the body scrolling between them.
        self.desktop.run(["xdotool", "windowsize", settings, 800, 600])
        self.wait_for(lambda: self.wd.execute("return innerHeight") <= 620, "the default size again")
        self.press(f"{row} button[aria-label=Edit]")
        self.element("[role=dialog] h2", "Edit Rule")
        self.assert_in_view("[role=dialog] h2")
        self.assert_in_view("[role=dialog] button[type=submit]")
        self.assert_in_view("[role=dialog] [data-slot=dialog-close]")
        self.shot("settings-dialog-three-matchers")
        self.keys(self.element("[role=dialog] #rule-name"), "\ue00c")  # Escape
        # Asked in the page: the driver can fail a lookup that meets the closing dialog's nodes.
        self.wait_for(lambda: self.wd.execute("return !document.querySelector('[role=dialog]')"), "the dialog to close")

        # The Add dialog keeps its place when its messages appear: Add Rule stays under the pointer.
        self.press("button", "Add Rule")
        self.element("[role=dialog]")
        before = self.rect("[role=dialog] button[type=submit]")
        self.press("[role=dialog] button[type=submit]")
        self.element("[role=dialog] p", "At least one matcher or condition is required")
        after = self.rect("[role=dialog] button[type=submit]")
        self.assertEqual((before["left"], before["top"]), (after["left"], after["top"]))
        # Lark Gate's own entry (written at start) is not among the applications.
        entry = Path(self.desktop.env["XDG_DATA_HOME"]) / "applications" / "dev.larkgate.lark-gate.app.desktop"
        self.assertTrue(entry.exists(), entry)
        self.press("#rule-application")
        self.element("[role=option]", APP_NAME)
        options = [self.wd.element_text(o).strip() for o in self.wd.find_elements("css selector", "[role=option]")]
        self.assertNotIn("Lark Gate", options)
        self.shot("settings-dialog-messages-in-place")


def el_id(element):
    return element if isinstance(element, str) else next(iter(element.values()))


if __name__ == "__main__":
    unittest.main()

"""Writes that cannot be made (a full disk, a read-only folder) are told to the person, and nothing
entered is lost: the rule dialog stays open with the reason, a switch goes back to what is stored."""

import errno
import os
import subprocess
import unittest
from pathlib import Path

from test_settings import APP_NAME, SettingsWindow

CONFIG = "dev.larkgate.lark-gate.app"
FULL = "Could not add the rule: error returned from database: (code: 13) database or disk is full"


def need_root():
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a small or read-only folder needs root")


def mount(*argv):
    subprocess.run(["mount", *argv], check=True, capture_output=True, timeout=30)


def unmount(folder):
    # Lazily: the program may still hold files there while the desktop closes.
    subprocess.run(["umount", "--lazy", str(folder)], capture_output=True, timeout=30)


def fill(folder):
    """Takes every free byte of the file system holding folder; answers the file to remove."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as out:
        for size in (1 << 16, 4096, 512, 1):
            try:
                while True:
                    out.write(b"\0" * size)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return filler


class FullDisk(SettingsWindow):
    """The configuration folder, where the rules database lives, on a small tmpfs."""

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.start("full-disk", before_app=cls.small_config_folder)

    @classmethod
    def small_config_folder(cls, desktop):
        cls.install_application(desktop)
        cls.folder = desktop.home / ".config" / CONFIG
        cls.folder.mkdir(parents=True, exist_ok=True)
        # Before the program starts: it must open its database on the small folder.
        mount("-t", "tmpfs", "-o", "size=4m,mode=0700", "lark-gate-e2e", str(cls.folder))
        cls.addClassCleanup(unmount, cls.folder)

    def fill_in_rule(self):
        self.press("button", "Add Rule")
        self.element("[role=dialog]")
        self.type_into("#rule-name", "Work")
        self.type_into("#matcher-value", "github.com")
        self.press("[role=dialog] button", "Add")
        self.choose("#rule-application", APP_NAME)

    def test_a_rule_added_on_a_full_disk_stays_in_the_open_dialog_with_the_reason(self):
        self.open_settings()
        self.press("[role=tab]", "Rules")
        self.element("td, p, div", "No rules added yet")
        filler = fill(self.folder)
        self.addCleanup(filler.unlink, missing_ok=True)

        self.fill_in_rule()
        self.press("[role=dialog] button[type=submit]")
        self.wait_text("[role=dialog] [data-slot=save-error]", FULL)
        self.assertEqual(self.wd.execute("return document.querySelector('#rule-name').value"), "Work")
        self.assertIn("domain: github.com", self.text_of("[role=dialog] [aria-label='Added matchers']"))
        self.assertIn(APP_NAME, self.text_of("#rule-application"))
        self.assertEqual(self.rows("SELECT count(*) FROM rules"), [(0,)])
        self.shot("write-failures-full-disk")

        # With room again, the same dialog saves what it kept.
        filler.unlink()
        self.press("[role=dialog] button[type=submit]")
        # Asked in the page: the driver can fail a lookup that meets the closing dialog's nodes.
        self.wait_for(lambda: self.wd.execute("return !document.querySelector('[role=dialog]')"), "the dialog to close")
        self.element("tbody tr")
        self.assertEqual(self.rows("SELECT name, matchers, application FROM rules"),
                         [("Work", '[{"type":"domain","value":"github.com"}]', APP_NAME)])

        # A switch that cannot be stored goes back to what is stored and says why.
        filler = fill(self.folder)
        self.press("[role=switch][aria-label=Active]")
        self.wait_text("[data-slot=rules-message]", "Could not turn the rule “Work” off: ")
        self.wait_for(lambda: self.wd.execute(
            "return document.querySelector('[role=switch][aria-label=Active]').getAttribute('aria-checked')") == "true",
            "the switch to show the stored state")
        self.assertEqual(self.rows("SELECT active FROM rules"), [(1,)])
        filler.unlink()


class ReadOnlyConfig(SettingsWindow):
    """The configuration folder made read-only under the running program. The rules database it
    holds open stays writable; every file written afresh is refused."""

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.start("read-only-config", before_app=cls.bind_config_folder)

    @classmethod
    def bind_config_folder(cls, desktop):
        cls.install_application(desktop)
        cls.folder = desktop.home / ".config"
        cls.folder.mkdir(parents=True, exist_ok=True)

    def read_only(self):
        mount("--bind", str(self.folder), str(self.folder))
        self.addCleanup(unmount, self.folder)
        mount("-o", "remount,bind,ro", str(self.folder))

    def test_preferences_and_the_default_handler_say_why_they_did_not_change(self):
        self.open_settings()
        self.element("[data-testid=launch-at-login]")
        self.read_only()
        with self.assertRaises(OSError):
            (self.folder / "probe").write_text("")

        for switch, message in (("launch-at-login", "preference-message"),
                                ("default-handler", "handler-message")):
            with self.subTest(switch=switch):
                self.press(f"[data-testid={switch}]")
                self.wait_text(f"[data-slot={message}]", "Read-only file system")
                self.wait_for(lambda: self.wd.execute(
                    "return document.querySelector(arguments[0]).getAttribute('aria-checked')",
                    f"[data-testid={switch}]") == "false", f"{switch} to show the stored state")
        self.assertFalse((self.folder / "autostart").exists())
        self.assertFalse((self.folder / "mimeapps.list").exists())

        # The database was open before the folder turned read-only, and the system keeps an open
        # file writable: a rule added now is stored, and the dialog closes on that alone.
        self.press("[role=tab]", "Rules")
        self.press("button", "Add Rule")
        self.type_into("#rule-name", "Work")
        self.type_into("#matcher-value", "github.com")
        self.press("[role=dialog] button", "Add")
        self.choose("#rule-application", APP_NAME)
        self.press("[role=dialog] button[type=submit]")
        # Asked in the page: the driver can fail a lookup that meets the closing dialog's nodes.
        self.wait_for(lambda: self.wd.execute("return !document.querySelector('[role=dialog]')"), "the dialog to close")
        self.assertEqual(self.invoke("db_select", {"db": "sqlite:lark-gate.db", "query": "SELECT name FROM rules",
                                                   "values": []}), {"ok": True, "value": [{"name": "Work"}]})


if __name__ == "__main__":
    unittest.main()

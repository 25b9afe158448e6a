"""Lark Gate on a desktop as a person has it: xfwm4 manages and composites the windows, monitors are
real RandR outputs that come and go. The picker after a restart, nothing shown that nobody asked
for, a second start from the application menu, and the zone when its monitor is unplugged."""

import json
import subprocess
import time
import unittest
from pathlib import Path

from harness import INVOKE_JS, PYTHON, Desktop, HarnessTimeout, app_binary, wait_for, window_handle
from test_opener import exec_value, recording_folders
from webdriver import WebDriverError

CONFIG = "dev.larkgate.lark-gate.app"
PICKER_TITLE = "Lark Gate - Open with"
SETTINGS_TITLE = "Lark Gate - Settings"
PICKER_SIZE = (360, 420)
ZONE_SIZE = (100, 100)


class DesktopCase(unittest.TestCase):
    """One Desktop per class; the app is started (and started again) by the tests."""

    DESKTOP = {}
    BROWSERS = {}  # desktop file name -> (record, Name[, recorder mode, "exec" unless told])

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__.lower(), **cls.DESKTOP)
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        cls.records, recorder, apps = recording_folders(cls.desktop)
        for desktop_file, (record, name, *mode) in cls.BROWSERS.items():
            argv = [PYTHON, recorder, *(mode or ["exec"]), cls.records / record, "%u"]
            (apps / desktop_file).write_text(
                "[Desktop Entry]\nType=Application\n"
                f"Exec={exec_value([str(a) for a in argv])}\nName={name}\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        if cls.BROWSERS:
            subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)
        cls.app = None
        cls.wd = None
        cls.starts = 0

    @classmethod
    def start_app(cls):
        cls.starts += 1
        cls.app = cls.desktop.start_app(automation=True, name=f"app-{cls.starts}")
        cls.zone = cls.app.wait_window(timeout=20)
        cls.wd = cls.app.attach_webdriver()
        cls.wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=15)

    @classmethod
    def quit_app(cls):
        try:
            cls.invoke("process_exit", {"code": 0})
        except WebDriverError:
            pass  # the program may be gone before it answers
        code = cls.app.wait_exit(15)
        assert code == 0, cls.app.proc.stderr_text()[-2000:]
        cls.app.stop()

    @classmethod
    def invoke(cls, cmd, args=None):
        return cls.wd.execute_async(INVOKE_JS, cmd, args or {})

    def ok(self, cmd, args=None):
        got = self.invoke(cmd, args)
        self.assertTrue(got.get("ok"), got)
        return got.get("value")

    def lark_gate(self, *args, timeout=30):
        return subprocess.run([str(app_binary()), *args], env=self.desktop.env, capture_output=True,
                              text=True, timeout=timeout)

    def state_file(self):
        return Path(self.desktop.env["XDG_CONFIG_HOME"]) / CONFIG / ".window-state.json"

    def settle(self):
        """Returns once the window manager has dealt with every window mapped before this call: a
        window of a client started now is mapped after them."""
        probe, _ = self.desktop.start_drag_source("https://probe.example/", x=5, y=5, size=20)
        probe.stop()

    def mapped(self, title):
        return [wid for wid in self.desktop.find_windows(title)
                if self.desktop.geometry(wid)["map_state"] == "IsViewable"]

    def wait_for(self, check, what, timeout=15):
        return wait_for(check, what, timeout=timeout)


class PickerCase(DesktopCase):
    """The picker driven as a person does: the pointer and keys through the window manager."""
    DESKTOP = {"wm": True}

    def launched(self, timeout=15):
        def records():
            return {p.name: json.loads(p.read_text())["argv"] for p in self.records.iterdir()
                    if not p.name.endswith(".tmp")}
        return self.wait_for(records, "a browser started", timeout=timeout)

    def picker_on_screen(self):
        wid = self.desktop.wait_window(PICKER_TITLE, timeout=15)
        self.wait_for(lambda: self.desktop.geometry(wid)["map_state"] == "IsViewable", "the picker mapped")
        geo = self.desktop.geometry(wid)
        self.assertEqual((geo["width"], geo["height"]), PICKER_SIZE, "the picker at its own size")
        screen_w, screen_h = self.desktop.size
        self.assertTrue(0 <= geo["x"] <= screen_w - geo["width"] and 0 <= geo["y"] <= screen_h - geo["height"],
                        f"the picker wholly on the screen: {geo}")
        return wid, geo

    def in_picker(self, script):
        main = self.wd.window_handle()
        self.wd.switch_window(window_handle(self.wd, "picker"))
        try:
            return self.wd.execute(script)
        finally:
            self.wd.switch_window(main)

    def click_in_picker(self, geo, find, what):
        """Clicks, with the pointer, the middle of the element the script `find` returns."""
        rect = self.wait_for(lambda: self.in_picker(f"""
            const e = (() => {{ {find} }})();
            if (!e) return null;
            e.scrollIntoView({{block: 'center'}});
            const r = e.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];"""), what)
        x, y = geo["x"] + round(rect[0]), geo["y"] + round(rect[1])
        self.desktop.run(["xdotool", "mousemove", x, y, "sleep", 0.2, "click", 1])

    def click_option(self, geo, name):
        self.click_in_picker(geo, f"return [...document.querySelectorAll('[role=option]')]"
                                  f".find(o => o.textContent.includes({json.dumps(name)}));", f"the option {name}")


class PickerUnderWindowManager(PickerCase):
    BROWSERS = {"other-browser.desktop": ("other", "Other Browser")}

    def test_the_picker_keeps_no_state_and_asks_again_after_a_restart(self):
        self.start_app()
        rid = self.ok("store_load", {"path": "settings.json"})
        self.ok("store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "ask"})
        self.ok("store_save", {"rid": rid})
        self.settle()
        self.assertEqual(self.mapped(PICKER_TITLE), [], "no empty picker at start")

        first = "https://first.unmatched.example/a"
        got = self.lark_gate(first)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.picker_on_screen()
        self.desktop.screenshot("picker-first-start")
        self.quit_app()
        saved = json.loads(self.state_file().read_text())
        self.assertNotIn("picker", saved, "the picker keeps no state")
        self.assertIn("main", saved)

        # What older versions left: the hidden picker as a visible 1×1 window.
        saved["picker"] = {"width": 1, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
                           "maximized": False, "visible": True, "decorated": False, "fullscreen": False}
        self.state_file().write_text(json.dumps(saved, indent=2))

        self.start_app()
        self.settle()
        self.assertEqual(self.mapped(PICKER_TITLE), [], "no picker at start, whatever the file says")
        second = "https://second.unmatched.example/b"
        got = self.lark_gate(second)
        self.assertEqual(got.returncode, 0, got.stderr)
        _, geo = self.picker_on_screen()
        self.desktop.screenshot("picker-after-restart")
        self.click_option(geo, "Other Browser")
        self.assertEqual(self.launched(), {"other": [second]})
        self.wait_for(lambda: not self.mapped(PICKER_TITLE), "the picker gone after the choice")
        self.quit_app()
        self.assertNotIn("picker", json.loads(self.state_file().read_text()))


class PickerQueueUnderWindowManager(PickerCase):
    """A burst of links no rule decides, under "Ask me": each is asked in turn, and every one ends
    opened or set aside by the user, none lost."""
    BROWSERS = {"other-browser.desktop": ("other", "Other Browser"),
                "fallback-browser.desktop": ("fallback", "Fallback Browser", "append")}
    COUNT = 50

    def shown(self):
        """The link the picker shows and its count ("" for a single link); None for none."""
        return self.in_picker("""
            const url = document.querySelector('[data-testid=picker-url]')?.textContent;
            const count = document.querySelector('[data-testid=picker-position]')?.textContent ?? '';
            return url ? [url, count] : null;""")

    def asked(self, waiting, after=None):
        """The link shown once the picker counts `waiting`, the link `after` no longer shown."""
        def check():
            shown = self.shown()
            return shown and shown[1] == f"1 of {waiting}" and shown[0] != after and shown[0]
        return self.wait_for(check, f"the picker showing 1 of {waiting}", timeout=60)

    def opened(self):
        fallback = self.records / "fallback"
        lines = fallback.read_text().splitlines() if fallback.exists() else []
        other = self.records / "other"
        return {"other": json.loads(other.read_text())["argv"] if other.exists() else [],
                "fallback": [url for line in lines for url in json.loads(line)]}

    def test_a_burst_of_links_is_asked_in_turn_and_each_link_ends_as_the_user_chose(self):
        self.start_app()
        self.addCleanup(lambda: self.app and self.app.stop())
        rid = self.ok("store_load", {"path": "settings.json"})
        self.ok("store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "ask"})
        self.ok("store_set", {"rid": rid, "key": "fallbackApplication", "value": "Fallback Browser"})
        self.ok("store_save", {"rid": rid})
        self.assertTrue(self.ok("handler_set_default", {"enabled": True})["isDefault"])

        links = [f"https://l{n}.unmatched.example/page?n={n}" for n in range(self.COUNT)]
        # All at once, as from a page opening many links: half through the desktop's handler.
        senders = [subprocess.Popen(["gio", "open", link] if n % 2 else [str(app_binary()), link],
                                    env=self.desktop.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
                   for n, link in enumerate(links)]
        for sender in senders:
            _, err = sender.communicate(timeout=60)
            self.assertEqual(sender.returncode, 0, err)

        _, geo = self.picker_on_screen()
        first = self.asked(self.COUNT)
        self.desktop.screenshot("picker-queue-first")
        self.assertEqual(self.opened(), {"other": [], "fallback": []}, "nothing opens before a choice")

        self.click_option(geo, "Other Browser")
        self.wait_for(lambda: self.opened()["other"], "the first link opened")
        second = self.asked(self.COUNT - 1, after=first)
        self.assertEqual(self.opened(), {"other": [first], "fallback": []})

        # Esc sets aside the link shown, only it.
        self.desktop.run(["xdotool", "key", "Escape"])
        third = self.asked(self.COUNT - 2, after=second)
        # So does the window manager's close; the picker comes back for the next.
        self.desktop.run(["xdotool", "key", "alt+F4"])
        fourth = self.asked(self.COUNT - 3, after=third)
        _, geo = self.picker_on_screen()
        self.desktop.screenshot("picker-queue-after-close")
        self.assertEqual(self.opened(), {"other": [first], "fallback": []})

        rest = self.COUNT - 3
        self.click_in_picker(geo, f"return [...document.querySelectorAll('button')]"
                                  f".find(b => b.textContent === 'Open all {rest} with Fallback Browser');",
                             "the button for the rest")
        self.wait_for(lambda: len(self.opened()["fallback"]) == rest, f"{rest} links in the fallback", timeout=120)
        self.wait_for(lambda: not self.mapped(PICKER_TITLE), "the picker gone once none waits")
        opened = self.opened()
        self.assertEqual(opened["other"], [first])
        self.assertIn(fourth, opened["fallback"])
        self.assertCountEqual(opened["fallback"], [link for link in links if link not in (first, second, third)])

        # Every link accounted for in the log, once.
        log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
        ends = {link: [line for line in log.splitlines() if line.endswith(f"] {link},Other Browser")
                       or line.endswith(f"] {link},Fallback Browser") or line.endswith(f": {link}")
                       and "Not opened" in line]
                for link in links}
        self.assertEqual({link: len(found) for link, found in ends.items()}, {link: 1 for link in links})
        self.assertIn(f"[INFO] Not opened, dismissed in the picker: {second}", log)
        self.assertIn(f"[INFO] Not opened, the picker was closed: {third}", log)


class SecondStart(DesktopCase):
    DESKTOP = {"wm": True}

    def test_a_bare_second_start_shows_the_zone_and_opens_settings(self):
        self.start_app()
        self.addCleanup(self.app.stop)
        self.ok("window_hide", {"label": "main"})
        self.wait_for(lambda: not self.mapped("Lark Gate"), "the zone hidden")

        for attempt in ("zone hidden, no Settings", "Settings already open"):
            with self.subTest(attempt):
                got = self.lark_gate()
                self.assertEqual(got.returncode, 0, got.stderr)
                self.wait_for(lambda: self.mapped("Lark Gate"), "the zone shown")
                self.wait_for(lambda: self.mapped(SETTINGS_TITLE), "Settings shown")
                self.assertEqual(len(self.desktop.find_windows(SETTINGS_TITLE)), 1, "one Settings window")
                self.assertEqual(len(self.desktop.find_windows(PICKER_TITLE, visible_only=True)), 0)
        self.desktop.screenshot("second-start")
        # The Settings page is a working one, not a blank window.
        self.wd.switch_window(window_handle(self.wd, "settings"))
        self.wd.wait_for("return document.title.length > 0 && !!document.body.textContent.trim()", timeout=15)


class UnpluggedMonitor(DesktopCase):
    DESKTOP = {"monitors": [(1280, 1024), (1280, 1024)]}

    def zone_at(self):
        geo = self.desktop.geometry(self.zone)
        return geo["x"], geo["y"]

    def wholly_on(self, monitor):
        mx, my, mw, mh = monitor
        x, y = self.zone_at()
        w, h = ZONE_SIZE
        return mx <= x and x + w <= mx + mw and my <= y and y + h <= my + mh

    def assert_comes_wholly_on(self, monitor):
        try:
            self.wait_for(lambda: self.wholly_on(monitor), "the zone wholly on the monitor")
        except HarnessTimeout:
            self.fail(f"the zone at {self.zone_at()}, not wholly on the monitor {monitor}")

    def move_zone(self, x, y):
        self.desktop.run(["xdotool", "windowmove", self.zone, x, y])
        self.wait_for(lambda: self.zone_at() == (x, y), f"the zone at {(x, y)}")
        self.wait_for(lambda: self.ok("window_outer_position", {"label": "main"}) == {"x": x, "y": y},
                      "the move seen by the program")

    def test_the_zone_comes_back_whole_from_an_unplugged_monitor(self):
        self.start_app()
        self.addCleanup(lambda: self.app.stop())
        left = (0, 0, 1280, 1024)
        # Wholly on the second monitor; astride the edge, seen whole but a sliver once it goes.
        for where in ((1880, 400), (1230, 600)):
            with self.subTest(where=where):
                self.move_zone(*where)
                self.desktop.unplug(1)
                try:
                    self.assert_comes_wholly_on(left)
                    self.desktop.screenshot(f"unplugged-{where[0]}")
                finally:
                    self.desktop.plug(1)
                    self.wait_for(lambda: self.app_monitors() == 2, "the second monitor back in the program")

        # A saved place that is a sliver on the monitors there are now: whole at the next start.
        self.desktop.unplug(1)
        self.wait_for(lambda: self.app_monitors() == 1, "the program down to one monitor")
        self.quit_app()
        saved = json.loads(self.state_file().read_text())
        saved["main"].update(x=1250, y=300)
        self.state_file().write_text(json.dumps(saved, indent=2))
        self.start_app()
        self.wait_for(lambda: self.zone_at() == (1180, 300), "the zone wholly on the monitor left")
        self.desktop.plug(1)

    def app_monitors(self):
        return len(self.ok("window_available_monitors", {"label": "main"}))


class UnpluggedMonitorUnderWindowManager(UnpluggedMonitor):
    DESKTOP = {"monitors": [(1280, 1024), (1280, 1024)], "wm": True}


if __name__ == "__main__":
    unittest.main()

"""The picker as a person uses it on a desktop with a window manager: Ctrl+C copies the link (and a
"Copy link" rule does the same), the order learns from each choice, entries are pinned and hidden
from their menu, and the picker opens near the pointer, wholly on the monitor under it."""

import json
import sqlite3
import subprocess
import time
from pathlib import Path

from harness import PYTHON
from test_opener import NOTIFICATION_SERVER
from test_real_desktop import CONFIG, PICKER_SIZE, PICKER_TITLE, PickerCase


class PickerWithNotifications(PickerCase):
    """The app started once for the class, "Ask me" chosen, a notification server recording."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.notified = cls.desktop.root / "notifications.json"
        server = cls.desktop.spawn("notifications", [PYTHON, "-c", NOTIFICATION_SERVER, cls.notified])
        deadline = time.monotonic() + 10
        while "ready" not in server.stdout_text().split():
            assert time.monotonic() < deadline, "the notification server did not start"
            time.sleep(0.05)
        cls.start_app()
        cls.addClassCleanup(lambda: cls.app and cls.app.stop())
        rid = cls.invoke("store_load", {"path": "settings.json"})["value"]
        cls.invoke("store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "ask"})
        cls.invoke("store_save", {"rid": rid})

    def setUp(self):
        for record in self.records.iterdir():
            record.unlink()

    def notes(self):
        if not self.notified.exists():
            return []
        return [json.loads(line) for line in self.notified.read_text().splitlines()]

    def ask(self, url):
        got = self.lark_gate(url)
        self.assertEqual(got.returncode, 0, got.stderr)
        wid, geo = self.picker_on_screen()
        self.wait_for(lambda: self.in_picker(
            "return document.querySelector('[data-testid=picker-url]')?.textContent") == url, "the link shown")
        self.wait_for(lambda: self.in_picker("return document.querySelectorAll('[role=option]').length"),
                      "the applications listed")
        return wid, geo

    def gone(self):
        self.wait_for(lambda: not self.mapped(PICKER_TITLE), "the picker gone")

    def clipboard(self):
        got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.desktop.env, capture_output=True,
                             text=True, timeout=10)
        return got.stdout if got.returncode == 0 else None

    def db(self):
        con = sqlite3.connect(Path(self.desktop.env["XDG_CONFIG_HOME"]) / CONFIG / "lark-gate.db")
        self.addCleanup(con.close)
        return con

    def shown_names(self):
        return self.in_picker("return [...document.querySelectorAll('[role=option]')]"
                              ".map(o => o.textContent.replace(/^\\d/, ''))")


class CopyLink(PickerWithNotifications):
    BROWSERS = {"other-browser.desktop": ("other", "Other Browser")}

    def test_ctrl_c_in_the_picker_copies_the_link_which_stays_once_the_picker_is_gone(self):
        url = "https://copied.unmatched.example/path?q=1"
        before = len(self.notes())
        self.ask(url)
        # The keys go where the window manager sends them: the picker took the focus.
        self.desktop.run(["xdotool", "key", "ctrl+c"])
        self.gone()
        self.wait_for(lambda: self.clipboard() == url, "the link on the clipboard")
        self.wait_for(lambda: len(self.notes()) > before, "a notification")
        self.assertEqual([(n["summary"], n["body"]) for n in self.notes()[before:]], [("Link copied", url)])
        self.assertEqual(list(self.records.iterdir()), [], "no application started")
        # Still there later: the program owns the clipboard, not the hidden picker's page.
        time.sleep(1)
        self.assertEqual(self.clipboard(), url)
        log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
        self.assertIn(f"] {url},Copy link", log)

    def test_a_copy_link_rule_copies_without_asking(self):
        got = self.invoke("db_execute", {
            "db": "sqlite:lark-gate.db",
            "query": "INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, 'link', $2, $3, 1)",
            "values": ["Clip", json.dumps([{"type": "domain", "value": "clip.example"}]), "Copy link"]})
        self.assertTrue(got["ok"], got)
        self.addCleanup(self.invoke, "db_execute", {"db": "sqlite:lark-gate.db",
                                                    "query": "DELETE FROM rules WHERE name = 'Clip'", "values": []})
        self.assertTrue(self.invoke("route_decide", {"url": "https://clip.example/"})["ok"])
        before = len(self.notes())
        # Through the desktop's own client; the link as the browser reads it is the one copied.
        for given, copied in (("https://www.CLIP.example/a b", "https://www.clip.example/a%20b"),
                              ("https://clip.example/second", "https://clip.example/second")):
            with self.subTest(given):
                got = self.lark_gate(given)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.wait_for(lambda: self.clipboard() == copied, f"{copied} on the clipboard")
        self.wait_for(lambda: len(self.notes()) >= before + 2, "the notifications")
        self.assertEqual([(n["summary"], n["body"]) for n in self.notes()[before:]],
                         [("Link copied", "https://www.clip.example/a%20b"),
                          ("Link copied", "https://clip.example/second")])
        self.assertEqual(self.mapped(PICKER_TITLE), [], "nothing asked")
        self.assertEqual(list(self.records.iterdir()), [], "no application started")


class LearningPicker(PickerWithNotifications):
    """Two monitors side by side; the picker learns from each choice."""
    DESKTOP = {"wm": True, "monitors": [(1280, 1024), (1280, 1024)]}
    BROWSERS = {"alpha-browser.desktop": ("alpha", "Alpha Browser"),
                "beta-browser.desktop": ("beta", "Beta Browser"),
                "gamma-browser.desktop": ("gamma", "Gamma Browser")}

    def choices(self):
        return {row[0]: row[1:] for row in self.db().execute(
            "SELECT application, uses, pinned_at IS NOT NULL, hidden FROM picker_choices")}

    def test_the_order_follows_the_choices_and_the_number_keys_follow_the_order(self):
        self.forget_choices()
        first = self.shown_names_for("https://one.unmatched.example/")
        self.assertEqual(set(first), {"Alpha Browser", "Beta Browser", "Gamma Browser"})
        last = first[-1]
        # Chosen by its number, the last one comes first the next time.
        self.desktop.run(["xdotool", "key", str(len(first))])
        self.wait_for(lambda: self.launched(), "a browser started")
        self.gone()
        self.wait_for(lambda: self.choices() == {last: (1, 0, 0)}, "the choice kept in the database")

        self.setUp()
        second = self.shown_names_for("https://two.unmatched.example/")
        self.assertEqual(second[0], last)
        self.desktop.run(["xdotool", "key", "1"])
        record = {"Alpha Browser": "alpha", "Beta Browser": "beta", "Gamma Browser": "gamma"}[last]
        self.assertEqual(self.launched(), {record: ["https://two.unmatched.example/"]})
        self.gone()
        self.wait_for(lambda: self.choices() == {last: (2, 0, 0)}, "the second choice kept in the database")

    def test_entries_are_pinned_and_hidden_from_their_menu_and_shown_again(self):
        self.forget_choices()
        _, geo = self.ask("https://menu.unmatched.example/")
        shown = self.shown_names()
        pinned, hidden = shown[-1], shown[0]
        # A right-click with the pointer opens the entry's menu.
        self.right_click_option(geo, pinned)
        self.click_in_picker(geo, "return [...document.querySelectorAll('[role=menuitem]')]"
                                  ".find(b => b.textContent === 'Pin to top');", "Pin to top")
        self.wait_for(lambda: self.shown_names()[0] == pinned, "the pinned entry first")
        self.right_click_option(geo, hidden)
        self.click_in_picker(geo, "return [...document.querySelectorAll('[role=menuitem]')]"
                                  ".find(b => b.textContent === 'Hide');", "Hide")
        self.wait_for(lambda: hidden not in self.shown_names(), "the hidden entry gone")
        self.desktop.screenshot("picker-pinned-and-hidden")
        self.wait_for(lambda: self.choices() == {pinned: (0, 1, 0), hidden: (0, 0, 1)}, "both kept in the database")
        self.desktop.run(["xdotool", "key", "Escape"])
        self.gone()

        # Kept across a restart; "Show hidden" shows it again.
        self.start_app_again()
        _, geo = self.ask("https://menu.unmatched.example/again")
        self.assertEqual(self.shown_names()[0], pinned)
        self.assertNotIn(hidden, self.shown_names())
        self.click_in_picker(geo, "return [...document.querySelectorAll('button')]"
                                  ".find(b => b.textContent === 'Show hidden (1)');", "Show hidden")
        self.wait_for(lambda: hidden in self.shown_names(), "the hidden entry shown")
        self.right_click_option(geo, hidden)
        self.click_in_picker(geo, "return [...document.querySelectorAll('[role=menuitem]')]"
                                  ".find(b => b.textContent === 'Show in the list');", "Show in the list")
        self.wait_for(lambda: self.choices()[hidden] == (0, 0, 0), "shown again in the database")
        self.desktop.run(["xdotool", "key", "Escape"])
        self.gone()

    def test_the_picker_opens_near_the_pointer_wholly_on_the_monitor_under_it(self):
        monitors = sorted(self.desktop.monitor_geometries().values())
        self.assertEqual(len(monitors), 2, monitors)
        width, height = PICKER_SIZE
        # Middle of the right monitor, its bottom-right corner, the left monitor's top-left corner,
        # and astride the edge between them.
        for name, (px, py) in {"middle right": (1920, 500), "corner right": (2555, 1020),
                               "corner left": (3, 3), "edge": (1275, 600)}.items():
            with self.subTest(name):
                self.desktop.run(["xdotool", "mousemove", px, py])
                monitor = next(m for m in monitors if m[0] <= px < m[0] + m[2] and m[1] <= py < m[1] + m[3])
                mx, my, mw, mh = monitor
                wid, _ = self.ask(f"https://place.unmatched.example/{name.replace(' ', '-')}")
                geo = self.desktop.geometry(wid)
                self.assertTrue(mx <= geo["x"] and geo["x"] + width <= mx + mw and
                                my <= geo["y"] and geo["y"] + height <= my + mh,
                                f"the picker at {geo} wholly on {monitor}, the pointer at {(px, py)}")
                # Near: the pointer over the picker, or as near as the monitor's edge allows.
                nearest_x = min(max(px, geo["x"]), geo["x"] + width)
                nearest_y = min(max(py, geo["y"]), geo["y"] + height)
                self.assertLessEqual(abs(nearest_x - px) + abs(nearest_y - py), 48, f"{geo} near {(px, py)}")
                self.desktop.screenshot(f"picker-at-{name.replace(' ', '-')}")
                self.desktop.run(["xdotool", "key", "Escape"])
                self.gone()

    # -- helpers --------------------------------------------------------
    def shown_names_for(self, url):
        self.ask(url)
        return self.shown_names()

    def forget_choices(self):
        """Starts afresh: nothing learnt, read so by a newly started program."""
        self.quit_app()
        con = self.db()
        con.execute("DELETE FROM picker_choices")
        con.commit()
        self.start_app()

    def start_app_again(self):
        self.quit_app()
        self.start_app()

    def right_click_option(self, geo, name):
        rect = self.wait_for(lambda: self.in_picker(f"""
            const e = [...document.querySelectorAll('[role=option]')].find(o => o.textContent.includes({json.dumps(name)}));
            if (!e) return null;
            const r = e.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];"""), f"the option {name}")
        self.desktop.run(["xdotool", "mousemove", geo["x"] + round(rect[0]), geo["y"] + round(rect[1]),
                          "sleep", 0.2, "click", 3])
        self.wait_for(lambda: self.in_picker("return !!document.querySelector('[role=menu]')"), "the entry's menu")


if __name__ == "__main__":
    import unittest
    unittest.main()

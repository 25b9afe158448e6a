"""The drop zone as a person meets it: seen over any window, saying what became of a drop or a
paste, and routing the link pasted on it."""

import json
import subprocess
import time
import unittest
from pathlib import Path

from harness import E2E_DIR, INVOKE_JS, PYTHON, SCREEN_SIZE, Desktop
from test_opener import exec_value, recording_folders

RECORD_TIMEOUT = 8  # s: lookup, opener and a Python start
DEFAULT_NAME = "Default Browser"
STATUS_JS = "const s = document.querySelector('[role=status]'); return s ? s.textContent : null;"
# How far a pixel must be from the window below to count as the zone's own.
SEEN_DISTANCE = 60


def pixels(png, x, y, width, height):
    """The RGB triples of a region of a screenshot, row by row (ImageMagick does the decoding)."""
    raw = subprocess.run(["convert", str(png), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                          "-depth", "8", "rgb:-"], check=True, capture_output=True, timeout=20).stdout
    assert len(raw) == width * height * 3, (len(raw), width, height)
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


def distinct(region, background):
    """How many pixels stand out from the background colour."""
    return sum(1 for p in region if max(abs(a - b) for a, b in zip(p, background)) >= SEEN_DISTANCE)


class DropZoneSeen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop("drop-zone-seen", compositor=True)
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        env = cls.desktop.env
        cls.records, recorder, apps = recording_folders(cls.desktop)
        argv = [PYTHON, recorder, "exec", cls.records / "default", "%u"]
        (apps / "seen-default.desktop").write_text(
            "[Desktop Entry]\nType=Application\n"
            f"Exec={exec_value([str(a) for a in argv])}\nName={DEFAULT_NAME}\n"
            "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        (Path(env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=seen-default.desktop\n"
            "x-scheme-handler/http=seen-default.desktop\n")

        # A white page under everything, mapped first so the zone comes above it.
        cls.fill("white", "ffffff")
        cls.app = cls.desktop.start_app(automation=True)
        cls.wid = cls.app.wait_window()
        cls.wd = cls.app.attach_webdriver()
        cls.wd.wait_for("return !!document.querySelector('[data-drag-region] svg')", timeout=10)
        got = cls.wd.execute_async(INVOKE_JS, "db_execute", {
            "db": "sqlite:lark-gate.db",
            "query": "INSERT INTO rules (name, type, matchers, application, active, position) "
                     "VALUES ($1, 'link', $2, $3, 1, 1)",
            "values": ["Pasted", json.dumps([{"type": "domain", "value": "pasted.example"}]), DEFAULT_NAME]})
        assert got["ok"], got
        cls.zone = cls.desktop.geometry(cls.wid)

    @classmethod
    def fill(cls, name, colour):
        width, height = SCREEN_SIZE
        title = f"Fill {name}"
        proc = cls.desktop.spawn(f"fill-{name}", [PYTHON, E2E_DIR / "fill_window.py", "--title", title,
                                                  "--colour", colour, "--width", width, "--height", height])
        cls.addClassCleanup(proc.stop)
        return cls.desktop.wait_window(title, proc=proc)

    def setUp(self):
        for f in self.records.iterdir():
            f.unlink()
        # What an earlier test's drop or paste said is gone before this one acts.
        self.wd.wait_for("return !document.querySelector('[role=status]')", timeout=10)

    def launched(self, timeout=RECORD_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = {p.name: json.loads(p.read_text())["argv"] for p in self.records.iterdir()
                     if not p.name.endswith(".tmp")}
            if found:
                return found
            time.sleep(0.05)
        return {}

    def status(self, expected):
        """Waits for the zone to say `expected`; answers what it says by then."""
        try:
            return self.wd.wait_for(
                f"const s = document.querySelector('[role=status]'); "
                f"return s && s.textContent === {json.dumps(expected)} ? s.textContent : null;", timeout=10)
        except Exception:
            return self.wd.execute(STATUS_JS)

    def opened_nothing(self):
        # Once the zone has spoken the link's way is over: nothing can open later.
        self.assertEqual(sorted(p.name for p in self.records.iterdir()), [])

    def seen(self, name, colour):
        """Of the zone's rim band and its middle: how many pixels stand out, and of how many."""
        z = self.zone
        w, h = z["width"], z["height"]
        region = pixels(self.desktop.screenshot(f"zone-over-{name}"), z["x"], z["y"], w, h)
        # The rim: a band along the edges, between the rounded corners.
        band = [region[r * w + c] for r in range(h) for c in range(w)
                if (r < 4 or r >= h - 4 or c < 4 or c >= w - 4) and (20 <= r < h - 20 or 20 <= c < w - 20)]
        # The icon: the middle of the zone.
        middle = [region[r * w + c] for r in range(h // 2 - 20, h // 2 + 20) for c in range(w // 2 - 20, w // 2 + 20)]
        # Where the status was shown, once it is gone: only the zone's own face, nothing left over.
        face = region[(h // 2) * w + 10]
        shown = [region[r * w + c] for r in range(h - 30, h - 10) for c in range(14, w - 14)]
        return (distinct(band, colour), len(band)), (distinct(middle, colour), len(middle)), distinct(shown, face)

    def test_seen_over_white_and_black_windows(self):
        # A status shown, then gone: it must leave nothing behind.
        self.paste("words")
        self.assertEqual(self.status("Not a link"), "Not a link")
        self.wd.wait_for("return !document.querySelector('[role=status]')", timeout=10)
        for name, colour in (("white", (255, 255, 255)), ("black", (0, 0, 0))):
            with self.subTest(over=name):
                if name == "black":
                    self.fill("black", "000000")
                    self.desktop.run(["xdotool", "windowraise", self.wid])
                # The compositor paints a newly raised window on a later frame: look until it has.
                deadline = time.monotonic() + 10
                while True:
                    (rim, band), (icon, _), leftover = self.seen(name, colour)
                    if (rim > band // 4 and icon > 40) or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.assertGreater(rim, band // 4, f"no rim over {name}")
                self.assertGreater(icon, 40, f"no icon over {name}")
                self.assertEqual(leftover, 0, f"the last status still shows over {name}")

    def test_plain_text_dragged_on_it_is_not_a_link(self):
        source, grab = self.desktop.start_drag_source("call Bob at five", ["--no-uri-list"], x=40, y=40)
        self.addCleanup(source.stop)
        self.desktop.run(["xdotool", "windowraise", self.wid])
        z = self.zone
        self.desktop.drag(grab, (z["x"] + z["width"] // 2, z["y"] + z["height"] // 2))
        self.assertEqual(self.status("Not a link"), "Not a link")
        self.desktop.screenshot("zone-not-a-link")
        self.opened_nothing()

    def paste(self, text):
        # xclip, in the foreground, owns the clipboard until it is stopped.
        owner = self.desktop.spawn("xclip", ["sh", "-c", 'printf %s "$0" | exec xclip -quiet -selection clipboard',
                                             text])
        self.addCleanup(owner.stop)
        check = lambda: self.desktop.run(["xclip", "-o", "-selection", "clipboard"], check=False).stdout == text
        deadline = time.monotonic() + 10
        while not check():
            self.assertLess(time.monotonic(), deadline, "xclip did not take the clipboard")
            time.sleep(0.05)
        self.desktop.run(["xdotool", "windowraise", self.wid])
        self.desktop.run(["xdotool", "windowfocus", "--sync", self.wid])
        self.desktop.run(["xdotool", "key", "--clearmodifiers", "ctrl+v"])

    def test_ctrl_v_routes_the_link_in_the_clipboard(self):
        cases = [
            # A rule's application is named.
            ("https://www.pasted.example/a?q=1", f"Opened in {DEFAULT_NAME}"),
            # No rule and no fallback chosen: the opener takes the desktop's default, unnamed here.
            ("https://example.com/pasted", "Opened in the default app"),
        ]
        for url, says in cases:
            with self.subTest(url=url):
                self.setUp()
                self.paste(url)
                self.assertEqual(self.status(says), says)
                self.desktop.screenshot("zone-pasted")
                self.assertEqual(self.launched(), {"default": [url]})

    def test_ctrl_v_with_words_in_the_clipboard_opens_nothing(self):
        self.paste("not a link at all")
        self.assertEqual(self.status("Not a link"), "Not a link")
        self.opened_nothing()

    def test_right_click_menu_pops_up_at_the_pointer_and_hides_the_zone(self):
        z = self.zone
        self.desktop.run(["xdotool", "windowraise", self.wid])
        self.desktop.run(["xdotool", "mousemove", z["x"] + 20, z["y"] + 20, "click", "3"])
        wait_for_menu = time.monotonic() + 20
        while not self.menu_shown():
            if time.monotonic() > wait_for_menu:
                self.desktop.screenshot("zone-menu-missing")
                self.fail("no menu popped up")
            time.sleep(0.1)
        self.desktop.screenshot("zone-menu")
        # The menu has the keyboard: the second entry is Hide.
        self.desktop.run(["xdotool", "key", "Down", "Down", "Return"])
        deadline = time.monotonic() + 10
        while self.desktop.geometry(self.wid)["map_state"] == "IsViewable":
            self.assertLess(time.monotonic(), deadline, "the zone is still shown")
            time.sleep(0.1)
        got = self.wd.execute_async(INVOKE_JS, "window_show", {"label": "main"})
        self.assertTrue(got["ok"], got)

    def menu_shown(self):
        # A popped-up menu is a window of its own that says it is one.
        found = self.desktop.run(["xdotool", "search", "--onlyvisible", "--class", "."], check=False).stdout
        return any("_NET_WM_WINDOW_TYPE_POPUP_MENU" in self.desktop.xprop(int(w)).get("_NET_WM_WINDOW_TYPE", "")
                   for w in found.split() if w.isdigit())


if __name__ == "__main__":
    unittest.main()

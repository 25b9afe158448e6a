"""Where a link came from and which keys were held, told by a real desktop: xfwm4 sets
_NET_ACTIVE_WINDOW, xterm (nobody here wrote it) opens links through xdg-open, a GTK program of ours,
WebKitGTK's MiniBrowser and Firefox drag them onto the zone, xdotool holds Shift. Without a window
manager, or with windows that lie, the source stays unknown and the link still opens by its rule."""

import json
import subprocess
import time
import unittest
from pathlib import Path

from harness import INVOKE_JS, PYTHON, Desktop, app_binary, wait_for, window_handle
from test_opener import exec_value, recording_folders

CONFIG = "dev.larkgate.lark-gate.app"
PICKER_TITLE = "Lark Gate - Open with"
RECORD_TIMEOUT = 15
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
# A page that is one link, filling the view, so a press anywhere below the browser's bars is on it;
# its title tells the browser's window that it is laid out.
LINK_PAGE = ("<!doctype html><script>onload = () => document.title = 'Loaded'</script>"
             "<style>html, body {{ margin: 0; height: 100% }} "
             "a {{ position: fixed; inset: 0; display: block; font-size: 48px; background: #dde8f4 }}</style>"
             '<a href="{url}">{url}</a>')
# A fresh profile's first start opens no other page nor asks anything, and reaches no network.
FIREFOX_PREFS = """user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
"""


class SourceCase(unittest.TestCase):
    DESKTOP = {}

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__.lower(), **cls.DESKTOP)
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        cls.records, recorder, cls.apps = recording_folders(cls.desktop)
        for desktop_file, (record, name) in {"work-browser.desktop": ("work", "Work Browser"),
                                             "other-browser.desktop": ("other", "Other Browser")}.items():
            argv = [PYTHON, recorder, "exec", cls.records / record, "%u"]
            (cls.apps / desktop_file).write_text(
                "[Desktop Entry]\nType=Application\n"
                f"Exec={exec_value([str(a) for a in argv])}\nName={name}\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        # The applications links come from, as their packages would describe them.
        (cls.apps / "xterm.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=XTerm\nExec=xterm\n")
        # GIO lists only entries whose program is there; this one's program is not what runs.
        program = cls.desktop.root / "drag-source"
        program.write_text("#!/bin/sh\n")
        program.chmod(0o755)
        (cls.apps / "drag-source.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Drag Source\nExec={program}\n"
            "StartupWMClass=drag_source.py\n")
        # Real browsers, entered as their packages would; a drag's source window tells no class, so
        # its process's program names the entry. Firefox's runs as /usr/lib/firefox-esr/firefox-esr,
        # the program its entry finds on PATH links there.
        (cls.apps / "minibrowser.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=MiniBrowser\nExec={MINIBROWSER}\n")
        (cls.apps / "firefox-esr.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=firefox-esr %u\n"
            "StartupWMClass=firefox-esr\n")
        # A Flatpak application's exported entry: its program (`flatpak run …`) says nothing.
        (cls.apps / "org.example.Chat.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Chat\nExec={program}\n")
        subprocess.run(["update-desktop-database", str(cls.apps)], check=True, timeout=30)
        (Path(cls.desktop.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=other-browser.desktop\n"
            "x-scheme-handler/http=other-browser.desktop\n")
        cls.app = cls.desktop.start_app(automation=True)
        cls.zone = cls.app.wait_window(timeout=20)
        cls.wd = cls.app.attach_webdriver()
        cls.wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=15)
        got = cls.invoke("db_execute", {
            "db": "sqlite:lark-gate.db",
            "query": "INSERT INTO rules (name, type, matchers, application, position) VALUES ('Code', 'link', $1, "
                     "'Work Browser', 1)",
            "values": [json.dumps([{"type": "domain", "value": "github.com"}])]})
        assert got["ok"], got
        assert cls.invoke("route_decide", {"url": "https://github.com/"})["ok"]

    @classmethod
    def invoke(cls, cmd, args=None):
        return cls.wd.execute_async(INVOKE_JS, cmd, args or {})

    def setUp(self):
        for f in self.records.iterdir():
            f.unlink()

    def log(self):
        path = Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_log(self, text, timeout=RECORD_TIMEOUT):
        try:
            wait_for(lambda: text in self.log(), f"the log saying {text!r}", timeout=timeout)
        except Exception:
            self.fail(f"the log never said {text!r}; it ends:\n{self.log()[-3000:]}")

    def launched(self, timeout=RECORD_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(not p.name.endswith(".tmp") for p in self.records.iterdir()):
                time.sleep(0.5)
                return {p.name: json.loads(p.read_text())["argv"] for p in self.records.iterdir()
                        if not p.name.endswith(".tmp")}
            time.sleep(0.05)
        return {}

    def lark_gate(self, *args):
        return subprocess.run([str(app_binary()), *args], env=self.desktop.env, capture_output=True, text=True,
                              timeout=30)

    def dismiss_picker(self):
        main = self.wd.window_handle()
        self.wd.switch_window(window_handle(self.wd, "picker"))
        try:
            self.wd.wait_for("return !!document.querySelector('[data-testid=picker-url]')", timeout=10)
            self.wd.request("POST", f"/session/{self.wd.session_id}/actions", {"actions": [{
                "type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": "\ue00c"},
                                                            {"type": "keyUp", "value": "\ue00c"}]}]})
            wait_for(lambda: not self.desktop.find_windows(PICKER_TITLE, visible_only=True), "the picker gone")
        finally:
            self.wd.switch_window(main)

    def picker_says(self, script):
        main = self.wd.window_handle()
        self.wd.switch_window(window_handle(self.wd, "picker"))
        try:
            return self.wd.wait_for(script, timeout=10)
        finally:
            self.wd.switch_window(main)


class FromAFocusedApplication(SourceCase):
    DESKTOP = {"wm": True}

    def xterm(self, name, command):
        """An xterm running `command` in a shell, focused by the window manager once mapped."""
        title = f"source-{name}"
        proc = self.desktop.spawn(name, ["xterm", "-T", title, "-e", "sh", "-c", command])
        self.addCleanup(proc.stop)
        wid = self.desktop.wait_window(title, timeout=15, proc=proc)
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(wid)], check=False)
        wait_for(lambda: self.desktop.active_window() == wid, "the xterm focused", timeout=10)
        return proc, wid

    def sandboxed_xterm(self, name, app_id):
        """An xterm in a bubblewrap sandbox laid out as Flatpak leaves it: /.flatpak-info names
        the application. The sandbox's root is a tmpfs, so nothing is made on the machine's."""
        info = self.desktop.root / f"{name}.flatpak-info"
        info.write_text(f"[Application]\nname={app_id}\nruntime=runtime/org.example.Platform/x86_64/1\n")
        title = f"source-{name}"
        argv = ["bwrap", "--tmpfs", "/", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/sbin",
                "/sbin", "--ro-bind", "/etc", "/etc", "--proc", "/proc", "--dev", "/dev", "--bind", "/tmp", "/tmp",
                "--ro-bind", str(info), "/.flatpak-info", "xterm", "-T", title, "-e", "sleep", "60"]
        proc = self.desktop.spawn(name, argv)
        self.addCleanup(proc.stop)
        return self.desktop.wait_window(title, timeout=15, proc=proc)

    def open_through_the_portal(self, wid, url):
        """What a sandboxed application's xdg-open or GTK does: ask the desktop portal, naming its window."""
        def portal_has(interface):
            # NameHasOwner first: introspecting an absent name would start another portal.
            owner = self.desktop.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                      "org.freedesktop.portal.Desktop"], check=False)
            if "true" not in owner.stdout:
                return False
            found = self.desktop.run(["gdbus", "introspect", "--session", "--dest", "org.freedesktop.portal.Desktop",
                                      "--object-path", "/org/freedesktop/portal/desktop"], check=False)
            return interface in found.stdout
        if not portal_has("org.freedesktop.portal.OpenURI"):
            # As a GNOME session runs it, so it takes GTK's backend (which it needs for OpenURI).
            portal = self.desktop.spawn("portal", ["/usr/libexec/xdg-desktop-portal", "--replace"],
                                        extra_env={"XDG_CURRENT_DESKTOP": "GNOME"})
            self.addClassCleanup(portal.stop)
            wait_for(lambda: portal_has("org.freedesktop.portal.OpenURI"), "the portal offering OpenURI",
                     timeout=30)
        self.desktop.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                          "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.portal.OpenURI.OpenURI",
                          f"x11:{wid:x}", url, "{}"])

    def test_a_link_the_desktop_portal_opens_names_the_window_that_asked(self):
        # The portal opens links with the desktop's default handler: Lark Gate.
        got = self.invoke("handler_set_default", {"enabled": True})
        self.assertTrue(got.get("ok"), got)
        self.addCleanup(self.invoke, "handler_set_default", {"enabled": False})
        url = "https://github.com/through-the-portal"
        _, asker = self.xterm("asker", "sleep 60")
        self.open_through_the_portal(asker, url)
        self.assertEqual(self.launched(), {"work": [url]})
        self.wait_log(f"{url} arrived from XTerm (the window that asked the desktop portal)")

        # A sandboxed application: its window's process runs in Flatpak's sandbox, and the app id
        # there names its entry, as neither its program nor its class would.
        self.setUp()
        sandboxed = self.sandboxed_xterm("chat", "org.example.Chat")
        url = "https://github.com/from-a-sandbox"
        self.open_through_the_portal(sandboxed, url)
        self.assertEqual(self.launched(), {"work": [url]})
        self.wait_log(f"{url} arrived from Chat (the window that asked the desktop portal)")

    def test_xdg_open_in_xterm_names_xterm_and_the_rule_still_decides(self):
        got = self.invoke("handler_set_default", {"enabled": True})
        self.assertTrue(got.get("ok"), got)
        self.addCleanup(self.invoke, "handler_set_default", {"enabled": False})
        url = "https://github.com/from-xterm"
        # Opened by the shell in the xterm: xterm -> sh -> xdg-open -> lark-gate.
        self.xterm("clicker", f"xdg-open {url}; sleep 60")
        self.assertEqual(self.launched(), {"work": [url]})
        self.wait_log(f"{url} arrived from XTerm (the application that opened the link)")

    def test_the_focused_window_names_the_application_when_the_chain_does_not(self):
        self.xterm("focused", "sleep 60")
        url = "https://github.com/focused"
        # Sent by this test's own process, whose chain reaches no application.
        self.assertEqual(self.lark_gate(url).returncode, 0)
        self.assertEqual(self.launched(), {"work": [url]})
        self.wait_log(f"{url} arrived from XTerm (the focused window), no keys held")

    def test_shift_held_opens_the_picker_whatever_the_rule_says_and_it_tells_the_source(self):
        self.xterm("shifted", "sleep 60")
        url = "https://github.com/shifted"
        self.desktop.run(["xdotool", "keydown", "shift"])
        try:
            self.assertEqual(self.lark_gate(url).returncode, 0)
        finally:
            self.desktop.run(["xdotool", "keyup", "shift"])
        self.desktop.wait_window(PICKER_TITLE, timeout=15)
        self.picker_says("return document.querySelector('[data-testid=picker-from]')?.textContent === 'From XTerm'")
        self.assertEqual(self.launched(timeout=1), {}, "the rule did not open it")
        self.wait_log(f"{url} arrived from XTerm (the focused window), holding Shift: Shift was held")
        self.dismiss_picker()

        # Turned off, Shift changes nothing.
        rid = self.invoke("store_load", {"path": "settings.json"})["value"]
        self.invoke("store_set", {"rid": rid, "key": "holdShiftToChoose", "value": False})
        self.addCleanup(self.invoke, "store_set", {"rid": rid, "key": "holdShiftToChoose", "value": True})
        self.setUp()
        self.desktop.run(["xdotool", "keydown", "shift"])
        try:
            self.assertEqual(self.lark_gate(url + "2").returncode, 0)
        finally:
            self.desktop.run(["xdotool", "keyup", "shift"])
        self.assertEqual(self.launched(), {"work": [url + "2"]})

    def test_a_window_with_a_100_kb_class_is_no_source(self):
        _, wid = self.xterm("liar", "sleep 60")
        self.desktop.run(["xprop", "-id", str(wid), "-f", "WM_CLASS", "8s", "-set", "WM_CLASS", "x" * 100_000])
        url = "https://github.com/liar"
        self.assertEqual(self.lark_gate(url).returncode, 0)
        self.assertEqual(self.launched(), {"work": [url]})
        self.wait_log(f"{url} arrived from an unknown application")
        self.assertIn("WM_CLASS is longer than 1024 bytes", self.log())

    def test_a_dropped_link_names_the_drag_source_and_shift_at_the_drop_asks(self):
        geo = self.desktop.geometry(self.zone)
        target = (geo["x"] + geo["width"] // 2, geo["y"] + geo["height"] // 2)
        url = "https://github.com/dropped"
        source, grab = self.desktop.start_drag_source(url, x=40, y=40)
        self.addCleanup(source.stop)
        self.desktop.drag(grab, target)
        self.assertEqual(self.launched(), {"work": [url]})
        self.wait_log(f"{url} arrived from Drag Source (the drag source), no keys held")

        self.setUp()
        held = url + "/held"
        source2, grab2 = self.desktop.start_drag_source(held, x=40, y=200)
        self.addCleanup(source2.stop)
        self.desktop.run(["xdotool", "keydown", "shift"])
        try:
            self.desktop.drag(grab2, target)
        finally:
            self.desktop.run(["xdotool", "keyup", "shift"])
        self.desktop.wait_window(PICKER_TITLE, timeout=15)
        self.picker_says("return document.querySelector('[data-testid=picker-from]')?.textContent === "
                         "'From Drag Source'")
        self.assertEqual(self.launched(timeout=1), {})
        self.dismiss_picker()

    def beside_the_zone(self):
        """Where a browser's window goes: the screen's side away from the zone, so a drag from it
        crosses to the zone and the zone is never under it. (left, top, width, height)"""
        zone, (screen_width, _) = self.desktop.geometry(self.zone), self.desktop.size
        before, after = zone["x"] - 40, screen_width - (zone["x"] + zone["width"] + 40)
        if before >= after:
            return before - min(640, before), 100, min(640, before), 600
        return screen_width - min(640, after), 100, min(640, after), 600

    def browser_window(self, name, argv, timeout):
        """Start a browser on a LINK_PAGE; its window once the page is laid out, placed beside the zone."""
        proc = self.desktop.spawn(name, argv)
        self.addCleanup(proc.stop)

        def mapped():
            if not proc.running():
                self.fail(f"{name} exited with {proc.exit_code()}: {proc.stderr_text()[-2000:]}")
            return self.desktop.run(["xdotool", "search", "--onlyvisible", "--pid", proc.pid],
                                    check=False).stdout.split()
        wid = int(wait_for(mapped, f"{name}'s window", timeout=timeout)[0])
        # MiniBrowser's title is the page's, Firefox's adds its own name.
        wait_for(lambda: self.desktop.xprop(wid).get("WM_NAME", "").startswith('"Loaded'), f"{name}'s page laid out",
                 timeout=30)
        left, top, width, height = self.beside_the_zone()

        def placed():
            # Asked again until it is so: a browser still starting may take its own size after ours.
            self.desktop.run(["xdotool", "windowsize", wid, width, height, "windowmove", wid, left, top],
                             check=False)
            time.sleep(0.5)
            geo = self.desktop.geometry(wid)
            return (geo["width"], geo["height"]) == (width, height) and abs(geo["x"] - left) < 20
        wait_for(placed, f"{name}'s window beside the zone", timeout=20)
        return proc, wid

    def drop_from_browser(self, name, wid, url):
        """Drag the link from the middle of the browser's page onto the zone's centre."""
        geo, zone = self.desktop.geometry(wid), self.desktop.geometry(self.zone)
        grab = (geo["x"] + geo["width"] // 2, geo["y"] + geo["height"] * 2 // 3)
        target = (zone["x"] + zone["width"] // 2, zone["y"] + zone["height"] // 2)
        self.desktop.drag(grab, target)
        got = self.launched()
        self.desktop.screenshot(f"after-the-drop-from-{name}")
        self.assertEqual(got, {"work": [url]}, f"the log ends:\n{self.log()[-3000:]}")

    def test_a_link_dragged_from_webkitgtks_minibrowser_names_minibrowser(self):
        url = "https://github.com/dragged-from-minibrowser"
        page = self.desktop.root / "minibrowser-link.html"
        page.write_text(LINK_PAGE.format(url=url))
        _, wid = self.browser_window("minibrowser", [MINIBROWSER, page.as_uri()], timeout=30)
        self.drop_from_browser("minibrowser", wid, url)
        self.wait_log(f"{url} arrived from MiniBrowser (the drag source), no keys held")

    def test_a_link_dragged_from_firefox_names_firefox(self):
        url = "https://github.com/dragged-from-firefox"
        page = self.desktop.root / "firefox-link.html"
        page.write_text(LINK_PAGE.format(url=url))
        profile = self.desktop.root / "firefox-profile"
        profile.mkdir()
        (profile / "user.js").write_text(FIREFOX_PREFS)
        # A fresh profile's window opens maximized, which xdotool cannot undo: the profile remembers
        # a window beside the zone.
        left, top, width, height = self.beside_the_zone()
        (profile / "xulstore.json").write_text(json.dumps({"chrome://browser/content/browser.xhtml": {
            "main-window": {"screenX": str(left), "screenY": str(top), "width": str(width),
                            "height": str(height), "sizemode": "normal"}}}))
        argv = ["firefox-esr", "--profile", profile, "--no-remote", "--new-instance", page.as_uri()]
        # Firefox may take long to start on a busy machine.
        _, wid = self.browser_window("firefox", argv, timeout=60)
        self.drop_from_browser("firefox", wid, url)
        self.wait_log(f"{url} arrived from Firefox ESR (the drag source), no keys held")


class WithoutAWindowManager(SourceCase):
    """Nobody sets _NET_ACTIVE_WINDOW, or it names a window that is gone: unknown, and nothing fails."""

    def test_unknown_sources_are_unknown_and_the_link_opens(self):
        url = "https://github.com/nowhere"
        self.assertEqual(self.lark_gate(url).returncode, 0)
        self.assertEqual(self.launched(), {"work": [url]})
        self.wait_log(f"{url} arrived from an unknown application")
        self.assertIn("[handler][DEBUG] source unknown: ", self.log())

    def test_a_focused_window_that_is_gone_is_no_source(self):
        # What a window manager leaves behind when the window closes under the lookup.
        self.desktop.run(["xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32c", "-set", "_NET_ACTIVE_WINDOW",
                          str(0x3ffffe)])
        self.addCleanup(self.desktop.run, ["xprop", "-root", "-remove", "_NET_ACTIVE_WINDOW"])
        self.setUp()
        url = "https://github.com/gone"
        self.assertEqual(self.lark_gate(url).returncode, 0)
        self.assertEqual(self.launched(), {"work": [url]})
        self.wait_log(f"{url} arrived from an unknown application")
        self.assertIn("went away during the lookup", self.log())


class UnderSway(unittest.TestCase):
    """sway tells the focused window's app id over its IPC socket; keys held are not told."""

    def test_the_focused_app_id_names_the_application(self):
        from wayland import SwayDesktop
        desktop = SwayDesktop("source-sway")
        self.addCleanup(desktop.close)
        desktop.start()
        data = Path(desktop.env["XDG_DATA_HOME"]).relative_to(desktop.root)
        program = desktop.write_home_file((*data.parts, "fill-program"), "#!/bin/sh\n")
        program.chmod(0o755)
        desktop.write_home_file((*data.parts, "applications", "fill.desktop"),
                                f"[Desktop Entry]\nType=Application\nName=Fill\nExec={program}\n"
                                "StartupWMClass=fill_window.py\n")
        app = desktop.start_app(automation=True)
        self.addCleanup(app.stop)
        wd = app.attach_webdriver(timeout=30)
        wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=15)
        desktop.start_fill("fill-1", 1)
        # Focused as it maps: the zone, shown before it, holds no keyboard (sway 1.7 kept it on an
        # on-demand layer surface, and no window could be focused while the zone was shown).
        desktop.wait_for(lambda: any(w.get("app_id") == "fill_window.py" and w.get("focused")
                                     for w in desktop.windows()), "the fill window focused")
        url = "https://example.org/from-sway"
        desktop.run([desktop.bin / "lark-gate", url], timeout=30)
        desktop.wait_for(lambda: f"{url} arrived from Fill (the focused window)" in desktop.log_text(),
                         "the log naming the source", timeout=15)
        self.assertNotIn(f"{url} arrived from Fill (the focused window), no keys held", desktop.log_text(),
                         "keys are not known on Wayland")


if __name__ == "__main__":
    unittest.main()


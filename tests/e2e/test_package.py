"""The Debian package as a user gets it: its layout, then the package unpacked into a staging root
(safe on any machine; no system install) and run from there under a private desktop whose
XDG_DATA_DIRS and PATH hold the staged tree, as a system install's would. It starts, shows the drop
zone and Settings on its welcome card, routes a link, uses the package's desktop entry instead of
writing its own; removing the tree leaves the user's files and no default handler that goes
nowhere. The package is LARK_GATE_DEB, or the newest build/release/lark-gate_*.deb
(scripts/package builds it)."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import INVOKE_JS, PYTHON, Desktop
from test_opener import exec_value, recording_folders

IDENTIFIER = "dev.larkgate.lark-gate.app"
DESKTOP_ID = IDENTIFIER + ".desktop"
SETTINGS_TITLE = "Lark Gate - Settings"
SETTLE = 2  # s: long enough for a wrongly opened Settings window to be mapped
ROOT = Path(__file__).resolve().parents[2]


def package():
    given = os.environ.get("LARK_GATE_DEB")
    if given:
        return Path(given)
    built = sorted((ROOT / "build" / "release").glob("lark-gate_*.deb"), key=lambda p: p.stat().st_mtime)
    return built[-1] if built else None


def contents(deb):
    listing = subprocess.run(["dpkg-deb", "--contents", str(deb)], check=True, capture_output=True, text=True).stdout
    # "-rwxr-xr-x root/root 12345 2026-12-17 00:00 ./usr/bin/lark-gate"
    return {line.split(None, 5)[5].split(" -> ")[0].removeprefix("./") for line in listing.splitlines()}


@unittest.skipUnless(package(), "no package: run scripts/package or set LARK_GATE_DEB")
class Package(unittest.TestCase):
    def test_the_layout_is_what_a_desktop_expects(self):
        files = contents(package())
        for path in (
                "usr/bin/lark-gate",
                "usr/libexec/lark-gate/lark-gate-app",
                "usr/libexec/lark-gate/lark-gate-open",
                f"usr/share/applications/{DESKTOP_ID}",
                f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml",
                f"usr/share/icons/hicolor/32x32/apps/{IDENTIFIER}.png",
                f"usr/share/icons/hicolor/128x128/apps/{IDENTIFIER}.png",
                f"usr/share/icons/hicolor/256x256/apps/{IDENTIFIER}.png",
                "usr/share/man/man1/lark-gate.1.gz",
                "usr/share/bash-completion/completions/lark-gate",
                "usr/share/doc/lark-gate/copyright"):
            self.assertIn(path, files)
        # Users run one program; the inner ones are not on PATH.
        self.assertEqual(sorted(f for f in files if f.startswith("usr/bin/") and f != "usr/bin/"), ["usr/bin/lark-gate"])
        depends = subprocess.run(["dpkg-deb", "-f", str(package()), "Depends"], check=True, capture_output=True,
                                 text=True).stdout
        self.assertIn("libwebkit2gtk-4.1-0", depends)  # found by dpkg-shlibdeps, not written by hand

    def test_the_staged_install_runs_routes_and_leaves_the_users_files_when_removed(self):
        with tempfile.TemporaryDirectory() as staging:
            stage = Path(staging)
            subprocess.run(["dpkg-deb", "-x", str(package()), str(stage)], check=True, timeout=120)
            program = stage / "usr" / "bin" / "lark-gate"
            entry = stage / "usr" / "share" / "applications" / DESKTOP_ID
            self.assertIn("Exec=lark-gate %U\n", entry.read_text())

            desktop = Desktop("package", first_run=True)
            self.addCleanup(desktop.close)
            desktop.start()
            env = desktop.env
            env["PATH"] = f"{stage / 'usr' / 'bin'}:{env['PATH']}"
            env["XDG_DATA_DIRS"] = f"{stage / 'usr' / 'share'}:{env['XDG_DATA_DIRS']}"
            records, recorder, apps = recording_folders(desktop)
            argv = [PYTHON, recorder, "exec", records / "browser", "%u"]
            (apps / "browser.desktop").write_text(
                "[Desktop Entry]\nType=Application\nName=Browser\n"
                f"Exec={exec_value([str(a) for a in argv])}\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
            subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)
            config = Path(env["XDG_CONFIG_HOME"])
            (config / "mimeapps.list").write_text(
                "[Default Applications]\nx-scheme-handler/https=browser.desktop\nx-scheme-handler/http=browser.desktop\n")

            # The first start: the zone, and Settings on its welcome card.
            app = desktop.start_app(automation=True, binary=program)
            app.wait_window()
            desktop.wait_window(SETTINGS_TITLE, timeout=30, proc=app.proc)
            wd = app.attach_webdriver()
            wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=10)
            invoke = lambda cmd, args=None: wd.execute_async(INVOKE_JS, cmd, args or {})

            # The package's entry is the one: none of its own, and the switch and login entry name it.
            log = Path(env["XDG_STATE_HOME"]) / IDENTIFIER / "Lark Gate.log"
            deadline = time.monotonic() + 20
            while "using the installed desktop entry" not in (log.read_text() if log.exists() else ""):
                self.assertLess(time.monotonic(), deadline, "no word of the installed entry in the log")
                time.sleep(0.1)
            self.assertFalse((Path(env["XDG_DATA_HOME"]) / "applications" / DESKTOP_ID).exists())
            got = invoke("handler_set_default", {"enabled": True})
            self.assertTrue(got.get("ok") and got["value"]["isDefault"], got)
            got = invoke("autostart_enable")
            self.assertTrue(got.get("ok"), got)
            login = (config / "autostart" / DESKTOP_ID).read_text()
            self.assertIn(f"Exec={program.resolve()} --flag1 --flag2\n", login)

            # A link from a terminal, through the installed program, to the handler it replaced.
            got = subprocess.run([str(program), "https://example.org/packaged"], env=env, capture_output=True,
                                 text=True, timeout=30)
            self.assertEqual(got.returncode, 0, got.stderr)
            deadline = time.monotonic() + 20
            while not (records / "browser").exists():
                self.assertLess(time.monotonic(), deadline, "the link reached no browser")
                time.sleep(0.05)
            self.assertEqual(json.loads((records / "browser").read_text())["argv"], ["https://example.org/packaged"])
            app.stop()

            # The second start opens no Settings window.
            app = desktop.start_app(binary=program, name="again")
            app.wait_window()
            time.sleep(SETTLE)
            self.assertEqual(desktop.find_windows(SETTINGS_TITLE), [])
            app.stop()

            # Removed: the user's files stay, and GIO falls back past the missing entry.
            user_files = sorted(p.name for p in (config / IDENTIFIER).iterdir())
            shutil.rmtree(stage / "usr")
            for name in ("lark-gate.db", "first-run.json", "link-handler.json"):
                self.assertIn(name, user_files)
                self.assertTrue((config / IDENTIFIER / name).exists(), name)
            got = subprocess.run(["gio", "mime", "x-scheme-handler/https"], env=env, capture_output=True, text=True,
                                 timeout=30)
            self.assertIn("Default application for “x-scheme-handler/https”: browser.desktop", got.stdout)
            self.assertIn(f"x-scheme-handler/https={DESKTOP_ID}", (config / "mimeapps.list").read_text())


if __name__ == "__main__":
    unittest.main()

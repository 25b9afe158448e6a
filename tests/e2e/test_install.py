"""`cmake --install` puts a working program under a prefix: `lark-gate` in bin/, the inner programs in
libexec/lark-gate/, a
desktop entry the freedesktop validator accepts naming that prefix, and the icons."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import app_binary

IDENTIFIER = "dev.larkgate.lark-gate.app"


class Install(unittest.TestCase):
    def test_an_installed_tree_runs_from_its_prefix(self):
        build = Path(app_binary()).resolve().parent
        with tempfile.TemporaryDirectory() as root:
            stage, prefix = Path(root) / "stage", "/opt/lark gate"
            # DESTDIR stages the files; what they name is the prefix, as a package build does.
            subprocess.run(["cmake", "--install", str(build), "--prefix", prefix], check=True, capture_output=True,
                           env=dict(os.environ, DESTDIR=str(stage)), timeout=120)
            tree = stage / prefix.lstrip("/")
            for program in ("bin/lark-gate", "libexec/lark-gate/lark-gate-app", "libexec/lark-gate/lark-gate-open"):
                self.assertTrue(os.access(tree / program, os.X_OK), program)
            self.assertEqual(sorted(p.name for p in (tree / "bin").iterdir()), ["lark-gate"])
            entry = tree / "share" / "applications" / f"{IDENTIFIER}.desktop"
            got = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
            self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
            self.assertIn('Exec="/opt/lark gate/bin/lark-gate" %U\n', entry.read_text())
            self.assertIn("MimeType=x-scheme-handler/http;x-scheme-handler/https;\n", entry.read_text())
            for size in ("32x32", "128x128", "256x256"):
                self.assertTrue((tree / "share" / "icons" / "hicolor" / size / "apps" / f"{IDENTIFIER}.png").is_file())

            # The staged launcher finds the program in libexec, wherever the tree lies.
            home = Path(root) / "home"
            env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                       XDG_DATA_HOME=str(home / "data"), XDG_STATE_HOME=str(home / "state"),
                       XDG_CACHE_HOME=str(home / "cache"), XDG_RUNTIME_DIR=str(home / "run"))
            (home / "run").mkdir(parents=True, mode=0o700)
            got = subprocess.run([str(tree / "bin" / "lark-gate"), "--version"], capture_output=True, text=True,
                                 env=env, timeout=30)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertIn("0.1.0", got.stdout)


if __name__ == "__main__":
    unittest.main()

"""End-to-end checks of the drop-zone window, its pages and the app's lifecycle."""

import http.server
import threading
import time
import unittest

from harness import (APP_ORIGIN, APP_TITLE, SCREEN_SIZE, Desktop, HarnessTimeout, atoms,
                     cardinals, size_hints)
from webdriver import WebDriverError

WINDOW_SIZE = (100, 100)
CENTRE_SLACK = 3  # px
CONFIG_DIR_NAME = "dev.larkgate.lark-gate.app"
FATAL_EXIT = 101
DROPPED_URI = "https://example.com/some/path"
START_PAGES = {APP_ORIGIN + "/", APP_ORIGIN + "/index.html"}
DROP_ZONE_MARK = "/assets/main-"
SETTINGS_MARK = "/assets/settings-"
JS_TYPES = {"text/javascript", "application/javascript"}

FETCH_JS = """
const [path, done] = arguments;
fetch(path).then(
  async r => done({status: r.status, type: r.headers.get('content-type'),
                   acao: r.headers.get('access-control-allow-origin'), body: await r.text()}),
  e => done({error: String(e)}));
"""

# Script and stylesheet URLs that a document loads from the app's own origin.
ASSET_URLS_JS = """
const [html, origin] = arguments;
const doc = new DOMParser().parseFromString(html, 'text/html');
const urls = [];
for (const el of doc.querySelectorAll('script[src], link[href]')) {
  if (el.tagName === 'LINK' && !/\\b(stylesheet|modulepreload)\\b/.test(el.rel)) continue;
  const url = new URL(el.getAttribute(el.tagName === 'SCRIPT' ? 'src' : 'href'), origin + '/').href;
  if (url.startsWith(origin + '/')) urls.push(url);
}
return urls;
"""

INSTALL_DROP_RECORDER_JS = """
window.__e2eDrop = null;
if (!window.__e2eDropInstalled) {
  window.__e2eDropInstalled = true;
  document.addEventListener('drop', e => {
    window.__e2eDrop = e.dataTransfer.getData('text/uri-list');
  }, true);
}
"""


def media_type(value):
    return (value or "").split(";")[0].strip().lower()


def uri_list(text):
    """The URIs of a text/uri-list payload (CRLF lines, '#' lines are comments)."""
    return [line.strip() for line in (text or "").splitlines()
            if line.strip() and not line.startswith("#")]


class RecordingServer:
    """Loopback HTTP server that counts requests: proof that a navigation really left."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"<!doctype html><title>outside</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/outside"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DropZoneWindow(unittest.TestCase):
    """Read-only checks sharing one app instance (each start costs about a second)."""

    @classmethod
    def setUpClass(cls):
        # A compositor, as on a real desktop: translucency depends on it.
        cls.desktop = Desktop("foundation-drop-zone", compositor=True)
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        cls.app = cls.desktop.start_app(automation=True)
        cls.wid = cls.app.wait_window()
        cls.wd = cls.app.attach_webdriver()
        cls.desktop.screenshot("drop-zone-started")

    def fetch(self, path):
        result = self.wd.execute_async(FETCH_JS, path)
        self.assertNotIn("error", result, f"fetch({path!r}) rejected: {result.get('error')}")
        return result

    # -- the window ------------------------------------------------------
    def test_window_is_small_square_in_screen_centre(self):
        geo = self.desktop.geometry(self.wid)
        self.assertEqual((geo["width"], geo["height"]), WINDOW_SIZE, geo)
        want_x = (SCREEN_SIZE[0] - WINDOW_SIZE[0]) // 2
        want_y = (SCREEN_SIZE[1] - WINDOW_SIZE[1]) // 2
        self.assertLessEqual(abs(geo["x"] - want_x), CENTRE_SLACK, f"x: {geo}")
        self.assertLessEqual(abs(geo["y"] - want_y), CENTRE_SLACK, f"y: {geo}")

    def test_window_asks_window_manager_for_a_floating_drop_zone(self):
        # Without a window manager these are the properties GTK writes before mapping;
        # calls made after the window is shown only send messages nobody answers here.
        props = self.desktop.xprop(self.wid)
        state = atoms(props.get("_NET_WM_STATE"))
        desktop = cardinals(props.get("_NET_WM_DESKTOP"))
        motif = cardinals(props.get("_MOTIF_WM_HINTS"))
        hints = size_hints(props.get("WM_NORMAL_HINTS"))
        depth = self.desktop.geometry(self.wid)["depth"]
        opacity = cardinals(props.get("_NET_WM_WINDOW_OPACITY"))
        checks = [
            ("keep above", "_NET_WM_STATE_ABOVE" in state),
            ("sticky", "_NET_WM_STATE_STICKY" in state or desktop == [0xFFFFFFFF]),
            ("skip taskbar", "_NET_WM_STATE_SKIP_TASKBAR" in state),
            # flags bit 1 = decorations field present; decorations 0 = none.
            ("undecorated", len(motif) >= 3 and motif[0] & 0x2 and motif[2] == 0),
            ("fixed minimum size", hints.get("minimum") == WINDOW_SIZE),
            ("fixed maximum size", hints.get("maximum") == WINDOW_SIZE),
            # Per-pixel alpha needs a 32-bit visual; whole-window opacity is the other way.
            ("translucent", depth == 32 or (opacity and opacity[0] < 0xFFFFFFFF)),
        ]
        shown = {k: props.get(k) for k in ("_NET_WM_STATE", "_NET_WM_DESKTOP", "_MOTIF_WM_HINTS",
                                           "WM_NORMAL_HINTS", "_NET_WM_WINDOW_OPACITY")}
        for name, ok in checks:
            with self.subTest(name):
                self.assertTrue(ok, f"{name}: {shown}, depth {depth}")

    # -- pages -----------------------------------------------------------
    def test_starts_on_drop_zone_page(self):
        self.assertIn(self.wd.current_url(), START_PAGES)

    def test_documents_are_served_by_path(self):
        cases = [
            ("/", "drop-zone"),
            ("/settings", "settings"),
            ("/assets/none.js", "drop-zone"),  # unknown files fall back to the drop zone
            ("/index.html?x#y", "drop-zone"),  # query and fragment do not change the file
        ]
        for path, page in cases:
            with self.subTest(path=path):
                r = self.fetch(path)
                self.assertEqual(r["status"], 200)
                self.assertEqual(media_type(r["type"]), "text/html")
                self.assertEqual(r["acao"], APP_ORIGIN)
                if page == "settings":
                    self.assertIn(SETTINGS_MARK, r["body"])
                else:
                    self.assertIn(DROP_ZONE_MARK, r["body"])
                    self.assertNotIn(SETTINGS_MARK, r["body"])

    def test_assets_are_served_with_their_types(self):
        urls = []
        for page in ("/", "/settings"):
            urls += self.wd.execute(ASSET_URLS_JS, self.fetch(page)["body"], APP_ORIGIN)
        urls = sorted(set(urls))
        self.assertTrue([u for u in urls if u.endswith(".js")], f"no script assets in {urls}")
        for url in urls:
            kind = url.rsplit(".", 1)[-1]
            if kind not in ("js", "css"):
                continue
            with self.subTest(url=url):
                r = self.fetch(url)
                self.assertEqual(r["status"], 200)
                got = media_type(r["type"])
                if kind == "js":
                    self.assertIn(got, JS_TYPES)
                else:
                    self.assertEqual(got, "text/css")
                self.assertEqual(r["acao"], APP_ORIGIN)
                self.assertNotIn("<html", r["body"][:500].lower(), "asset answered with a document")

    def test_navigation_away_is_refused(self):
        server = RecordingServer()
        self.addCleanup(server.close)
        for target in ("https://example.com/", server.url):
            with self.subTest(target=target):
                # Navigate after the script returns, so the command itself cannot hang.
                self.wd.execute("window.__e2eStay = true; const to = arguments[0];"
                                "setTimeout(() => { location.href = to; }, 0);", target)
                url = self.wd.current_url()
                deadline = time.monotonic() + 1.5
                while time.monotonic() < deadline and url.startswith(APP_ORIGIN + "/"):
                    time.sleep(0.1)
                    url = self.wd.current_url()
                try:
                    self.assertTrue(url.startswith(APP_ORIGIN + "/"), f"page went to {url}")
                    self.assertTrue(self.wd.execute("return window.__e2eStay === true"),
                                    "the page was replaced")
                    self.assertEqual(server.hits, [], "the app requested the outside page")
                finally:
                    if not url.startswith(APP_ORIGIN + "/"):
                        self.wd.get(APP_ORIGIN + "/")  # keep the shared page usable

    # -- drag and drop ---------------------------------------------------
    def test_dropped_link_reaches_page(self):
        self.wd.execute(INSTALL_DROP_RECORDER_JS)
        source, grab = self.desktop.start_drag_source(DROPPED_URI)
        self.addCleanup(source.stop)
        geo = self.desktop.geometry(self.wid)
        target = (geo["x"] + geo["width"] // 2, geo["y"] + geo["height"] // 2)
        self.desktop.drag(grab, target)
        got = self.wd.wait_for("return window.__e2eDrop", timeout=5)
        self.desktop.screenshot("drop-zone-after-drop")
        self.assertEqual(uri_list(got), [DROPPED_URI],
                         f"page saw {got!r}; drag source said: {source.stdout_text().split()}")


class Lifecycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop("foundation-lifecycle")
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()

    def test_closing_main_window_ends_app_cleanly(self):
        # Unknown flags must not change how the app starts.
        for label, args in (("plain", ()), ("unknown-flags", ("--flag1", "--flag2"))):
            with self.subTest(label):
                app = self.desktop.start_app(args, automation=True, name=f"app-{label}")
                try:
                    wid = app.wait_window()
                    geo = self.desktop.geometry(wid)
                    self.assertEqual((geo["width"], geo["height"]), WINDOW_SIZE, geo)
                    self.desktop.screenshot(f"lifecycle-{label}")
                    wd = app.attach_webdriver()
                    try:
                        wd.close_window()
                    except WebDriverError:
                        pass  # the app may be gone before the driver answers
                    try:
                        code = app.wait_exit(5)
                    except HarnessTimeout:
                        self.fail("app still running 5 s after its window was closed")
                    self.assertEqual(code, 0, app.proc.stderr_text()[-2000:])
                finally:
                    app.stop()


class FatalStartup(unittest.TestCase):
    def setUp(self):
        # A home the program has never started in: nothing of its own there yet.
        self.desktop = Desktop("foundation-fatal-startup", first_run=True)
        self.addCleanup(self.desktop.close)
        self.desktop.start()

    def test_unusable_config_dir_stops_app_before_any_window(self):
        config_home = self.desktop.env["XDG_CONFIG_HOME"]
        with open(f"{config_home}/{CONFIG_DIR_NAME}", "w") as f:
            f.write("a file where the app wants its folder\n")
        app = self.desktop.start_app()
        self.addCleanup(app.stop)
        seen = set()
        deadline = time.monotonic() + 5
        while app.running() and time.monotonic() < deadline:
            # Mapped windows only: GDK's hidden client-leader window carries the app name too.
            seen.update(self.desktop.find_windows(APP_TITLE, visible_only=True))
            time.sleep(0.05)
        self.desktop.screenshot("fatal-startup")
        self.assertFalse(app.running(), "app still running 5 s after a fatal start-up error")
        stderr = app.proc.stderr_text()
        with self.subTest("exit code"):
            self.assertEqual(app.proc.exit_code(), FATAL_EXIT, stderr[-2000:])
        with self.subTest("says why"):
            self.assertTrue(stderr.strip(), "nothing said on stderr")
        with self.subTest("no window"):
            self.assertEqual(seen, set(), "a window appeared")

if __name__ == "__main__":
    unittest.main()

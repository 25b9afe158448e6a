"""Lark Gate as the desktop's handler for web links, driven by clients nobody here wrote: `gio open`,
`xdg-open`, a second `lark-gate` start. Links take the same rules as drops; no rule means the
fallback application; nothing ever loops back into Lark Gate."""

import configparser
import json
import os
import subprocess
import time
import urllib.parse
import unittest
from pathlib import Path

import sqlite3

from harness import INVOKE_JS, PYTHON, Desktop, app_binary, window_handle
from test_opener import NOTIFICATION_SERVER, exec_value, recording_folders

CONFIG = "dev.larkgate.lark-gate.app"
DESKTOP_ID = CONFIG + ".desktop"
PICKER_TITLE = "Lark Gate - Open with"
RECORD_TIMEOUT = 10  # s: a client, a second lark-gate, the page, the opener and a Python start



class ShortenerServer:
    """A shortener on 127.0.0.1 (Python's http.server): /gh redirects to GitHub, /loop to itself by
    way of /loop2, /page answers without a redirect, /slow takes longer than any wait for it. Every
    request is recorded with the cookie it carried."""

    def __init__(self):
        import http.server
        import threading
        requests = self.requests = []
        release = self.release = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                requests.append((self.command, self.path, self.headers.get("Cookie")))
                moves = {"/gh": "https://github.com/lark/short", "/loop": "/loop2", "/loop2": "/loop"}
                if self.path == "/slow":
                    release.wait(30)
                if self.path in moves:
                    self.send_response(301)
                    self.send_header("Location", moves[self.path])
                    self.send_header("Set-Cookie", "tracked=1")
                else:
                    self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_HEAD = do_GET = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class HandlerCase(unittest.TestCase):
    # desktop file name -> (record, Name, True: a web browser; a string: its MimeType= value; False)
    BROWSERS = {}
    PREVIOUS_DEFAULT = None

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__.lower(), compositor=False)
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        env = cls.desktop.env
        cls.records, recorder, apps = recording_folders(cls.desktop)
        for desktop_file, (record, name, handler) in cls.BROWSERS.items():
            argv = [PYTHON, recorder, "exec", cls.records / record, "%u"]
            mime = ("MimeType=x-scheme-handler/https;x-scheme-handler/http;\n" if handler is True
                    else f"MimeType={handler}\n" if handler else "")
            (apps / desktop_file).write_text("[Desktop Entry]\nType=Application\n"
                                             f"Exec={exec_value([str(a) for a in argv])}\nName={name}\n{mime}")
        # As a desktop's package tools do: GIO reads MimeType= through this cache.
        subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)
        if cls.PREVIOUS_DEFAULT:
            (Path(env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
                f"[Default Applications]\nx-scheme-handler/https={cls.PREVIOUS_DEFAULT}\n"
                f"x-scheme-handler/http={cls.PREVIOUS_DEFAULT}\n")
        cls.notified = cls.desktop.root / "notifications.json"
        server = cls.desktop.spawn("notifications", [PYTHON, "-c", NOTIFICATION_SERVER, cls.notified])
        deadline = time.monotonic() + 10
        while "ready" not in server.stdout_text().split():
            if time.monotonic() > deadline:
                raise AssertionError("the notification server did not start")
            time.sleep(0.05)
        cls.app = cls.desktop.start_app(automation=True)
        cls.app.wait_window()
        cls.wd = cls.app.attach_webdriver()
        cls.wd.wait_for("return !!document.querySelector('[data-drag-region]')", timeout=10)

    @classmethod
    def invoke(cls, cmd, args=None):
        return cls.wd.execute_async(INVOKE_JS, cmd, args or {})

    def setUp(self):
        for f in self.records.iterdir():
            f.unlink()

    def launched(self, timeout=RECORD_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(not p.name.endswith(".tmp") for p in self.records.iterdir()):
                time.sleep(0.5)  # a second, wrong launch would show up now
                return {p.name: json.loads(p.read_text())["argv"] for p in self.records.iterdir()
                        if not p.name.endswith(".tmp")}
            time.sleep(0.05)
        return {}

    def client(self, *argv, timeout=20):
        return subprocess.run([str(a) for a in argv], env=self.desktop.env, capture_output=True, text=True,
                              timeout=timeout)

    def lark_gate_processes(self):
        binary = str(Path(app_binary()).resolve().parent / "lark-gate-app")
        home = f"XDG_RUNTIME_DIR={self.desktop.env['XDG_RUNTIME_DIR']}\0".encode()
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                # Only this desktop's: other tests may run the same program meanwhile.
                if os.readlink(f"/proc/{pid}/exe") == binary and home in Path(f"/proc/{pid}/environ").read_bytes():
                    found.append(int(pid))
            except OSError:
                pass
        return found

    @classmethod
    def add_code_rule(cls):
        """A rule sending github.com to Work Browser."""
        got = cls.invoke("db_execute", {
            "db": "sqlite:lark-gate.db",
            "query": "INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, 'link', $2, $3, 1)",
            "values": ["Code", json.dumps([{"type": "domain", "value": "github.com"}]), "Work Browser"]})
        assert got["ok"], got
        # The rules are read again before the first link, not while it waits.
        assert cls.invoke("route_decide", {"url": "https://github.com/"})["ok"]

    def set_preferences(self, **values):
        """As the General tab stores them: settings.json through the native store."""
        rid = self.invoke("store_load", {"path": "settings.json"})
        self.assertTrue(rid.get("ok"), rid)
        for key, value in values.items():
            self.assertTrue(self.invoke("store_set", {"rid": rid["value"], "key": key, "value": value}).get("ok"))
        self.assertTrue(self.invoke("store_save", {"rid": rid["value"]}).get("ok"))

    def set_default(self, enabled):
        got = self.invoke("handler_set_default", {"enabled": enabled})
        self.assertTrue(got.get("ok"), got)
        return got["value"]


class LinkHandler(HandlerCase):
    BROWSERS = {
        "work-browser.desktop": ("work", "Work Browser", True),
        "other-browser.desktop": ("other", "Other Browser", True),
    }
    PREVIOUS_DEFAULT = "other-browser.desktop"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.add_code_rule()

    def test_its_own_desktop_entry_names_the_real_program(self):
        entry = Path(self.desktop.env["XDG_DATA_HOME"]) / "applications" / DESKTOP_ID
        text = entry.read_text()
        self.assertIn(f"Exec={Path(app_binary()).resolve()} %U\n", text)
        self.assertIn("MimeType=x-scheme-handler/http;x-scheme-handler/https;\n", text)
        self.assertIn("Name=Lark Gate\n", text)
        icons = list((Path(self.desktop.env["XDG_DATA_HOME"]) / "icons" / "hicolor").glob(f"*/apps/{CONFIG}.png"))
        self.assertTrue(icons)

    def test_which_tells_the_decision_and_opens_nothing(self):
        got = self.client(app_binary(), "--which", "https://www.github.com/lark")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("Opens in: Work Browser\n", got.stdout)
        self.assertIn("Rule: Code", got.stdout)
        self.assertIn("Why: the link's host www.github.com is a subdomain of github.com\n", got.stdout)
        got = self.client(app_binary(), "--which", "https://example.org/")
        self.assertIn("Why: no rule matches", got.stdout)
        for bad in ("not a link", "javascript:alert(1)", "https://exa mple.org/"):
            got = self.client(app_binary(), bad)
            self.assertEqual(got.returncode, 2, bad)
            self.assertTrue(got.stderr.startswith("lark-gate: "), got.stderr)
        self.assertEqual(self.launched(timeout=2), {})

    def test_links_are_routed_by_the_host_a_browser_opens(self):
        # Read by the generic grammar, the host of this one was github.com; a browser opens evil.example.
        crafted = "https://evil.example\\@github.com/"
        got = self.client(app_binary(), "--which", crafted)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("As a browser reads it: https://evil.example/@github.com/\n", got.stdout)
        self.assertIn("Why: no rule matches", got.stdout)
        got = self.client(app_binary(), crafted)
        self.assertEqual(got.returncode, 0, got.stderr)
        launched = self.launched()
        self.assertNotIn("work", launched)
        self.assertEqual(list(launched.values()), [["https://evil.example/@github.com/"]])
        # Notations a browser reads as github.com take its rule, and open as the browser writes them.
        for given in ("https://git\thub.com/x", "https://\uff47\uff49\uff54\uff48\uff55\uff42.com/x",
                      "http:\\\\github.com\\x", "https://github%2Ecom/x"):
            with self.subTest(given=given):
                self.setUp()
                got = self.client(app_binary(), given)
                self.assertEqual(got.returncode, 0, got.stderr)
                scheme = "http" if given.startswith("http:") else "https"
                self.assertEqual(self.launched(), {"work": [f"{scheme}://github.com/x"]})
        # One a browser refuses is refused with the parser's reason.
        self.setUp()
        got = self.client(app_binary(), "https://github.com:99999/")
        self.assertEqual(got.returncode, 2)
        self.assertIn("invalid port", got.stderr)
        self.assertEqual(self.launched(timeout=2), {})

    def test_a_wrapped_link_is_routed_and_opened_by_the_link_inside(self):
        inner = "https://github.com/lark/gate?q=a%20b"
        wrapped = ("https://eur03.safelinks.protection.outlook.com/?url="
                   + urllib.parse.quote(inner, safe="") + "&data=05%7C02&reserved=0")
        got = self.client(app_binary(), "--which", wrapped)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn(f"Unwrapped (by Outlook Safe Links): {inner}\n", got.stdout)
        self.assertIn("Opens in: Work", got.stdout)
        got = self.client(app_binary(), wrapped)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.launched(), {"work": [inner]})
        log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
        self.assertIn(f"][INFO] {wrapped} unwrapped by Outlook Safe Links: {inner}\n", log)
        # A target that is no web link: the link opens as it came, and the reason is given.
        self.setUp()
        bad = "https://www.google.com/url?q=javascript%3Aalert(1)"
        got = self.client(app_binary(), "--which", bad)
        self.assertIn("Not unwrapped: the Google link has a target \u201cjavascript:alert(1)\u201d that is "
                      "not an http or https link; it opens as given\n", got.stdout)
        got = self.client(app_binary(), bad)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(list(self.launched().values()), [[bad]])

    def test_a_tracked_link_is_cleaned_rewritten_and_opened_as_the_final_link(self):
        def rewrite(name, pattern, replacement, position):
            got = self.invoke("db_execute", {
                "db": "sqlite:lark-gate.db",
                "query": "INSERT INTO rewrites (name, pattern, replacement, position) VALUES ($1, $2, $3, $4)",
                "values": [name, pattern, replacement, position]})
            self.assertTrue(got.get("ok"), got)
        self.addCleanup(self.invoke, "db_execute",
                        {"db": "sqlite:lark-gate.db", "query": "DELETE FROM rewrites", "values": []})
        refused = self.invoke("route_check_rewrite", {"name": "n", "pattern": "(a)", "replacement": "$2"})
        self.assertFalse(refused.get("ok"))
        self.assertIn("group $2", str(refused))
        rewrite("To GitHub", r"//gitlab\.com/", "//github.com/", 1)
        rewrite("Script", r"^https://example\.org/", "javascript:", 2)
        given = "https://gitlab.com/lark/gate?utm_source=mail&id=7&fbclid=IwAR2x#top"
        final = "https://github.com/lark/gate?id=7#top"
        got = self.client(app_binary(), "--which", given)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("Cleaned (removed utm_source, fbclid): https://gitlab.com/lark/gate?id=7#top\n", got.stdout)
        self.assertIn(f"Rewritten (by To GitHub): {final}\n", got.stdout)
        self.assertIn("Opens in: Work Browser\n", got.stdout)
        got = self.client(app_binary(), given)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.launched(), {"work": [final]})
        log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
        self.assertIn(f"][INFO] Routed {given} as {final}\n", log)
        # A rewrite that gives no web link: the link goes on as it was, with the reason.
        self.setUp()
        kept = "https://example.org/page"
        got = self.client(app_binary(), "--which", kept)
        self.assertIn("Not rewritten: the rewrite \u201cScript\u201d gives \u201cjavascript:page\u201d, which is not "
                      "an http or https link; it goes on as it was\n", got.stdout)
        got = self.client(app_binary(), kept)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(list(self.launched().values()), [[kept]])

    def test_a_wrapper_of_the_users_own_unwraps_its_links(self):
        self.addCleanup(self.set_preferences, linkWrappers=[])
        checked = self.invoke("route_check_wrapper", {"name": "Mail gate", "host": " MAIL.example ",
                                                      "subdomains": True, "path": "/out/", "param": "target"})
        self.assertTrue(checked.get("ok"), checked)
        self.assertEqual(checked["value"]["host"], "mail.example")
        refused = self.invoke("route_check_wrapper", {"host": "mail.example", "param": ""})
        self.assertFalse(refused.get("ok"))
        self.assertIn("parameter", str(refused))
        self.set_preferences(linkWrappers=[checked["value"], {"name": "Broken", "host": "a b", "param": "u"}])
        inner = "https://github.com/lark/gate?q=a%20b"
        wrapped = "https://eu.mail.example/out/click?id=7&target=" + urllib.parse.quote(inner, safe="")
        got = self.client(app_binary(), "--which", wrapped)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn(f"Unwrapped (by Mail gate): {inner}\n", got.stdout)
        self.assertIn("Opens in: Work Browser\n", got.stdout)
        self.assertIn("the wrapper \u201cBroken\u201d is left out", got.stderr)
        got = self.client(app_binary(), wrapped)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.launched(), {"work": [inner]})
        log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
        self.assertIn(f"][INFO] {wrapped} unwrapped by Mail gate: {inner}\n", log)
        self.assertIn(f"][INFO] Routed {wrapped} as {inner}\n", log)
        # Pointing at itself: kept as given, with the reason.
        self.setUp()
        itself = "https://mail.example/out/?target=" + urllib.parse.quote("https://mail.example/out/?target=", safe="")
        got = self.client(app_binary(), "--which", itself)
        self.assertIn("Not unwrapped: the Mail gate link has no \u201ctarget\u201d parameter; it opens as given\n",
                      got.stdout)
        got = self.client(app_binary(), itself)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(list(self.launched().values()), [[itself]])

    def test_short_links_are_expanded_only_when_chosen_and_kept_when_the_shortener_fails(self):
        server = ShortenerServer()
        self.addCleanup(server.close)
        self.addCleanup(self.set_preferences, expandShortLinks=False, shortLinkHosts=[])
        host = f"127.0.0.1:{server.port}"
        short = f"http://{host}/gh"
        target = "https://github.com/lark/short"
        self.set_preferences(shortLinkHosts=[host])
        # Off unless chosen: the shortener is not asked.
        got = self.client(app_binary(), "--which", short)
        self.assertNotIn("Expanded", got.stdout)
        self.assertEqual(server.requests, [])

        self.set_preferences(expandShortLinks=True)
        got = self.client(app_binary(), "--which", short)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn(f"Expanded (short link): {target}\n", got.stdout)
        self.assertIn("Opens in: Work Browser\n", got.stdout)
        # A link from outside: expanded by the running program, off its main thread, then routed.
        got = self.client(app_binary(), short)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.launched(), {"work": [target]})
        log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
        self.assertIn(f"][INFO] Routed {short} as {target}\n", log)
        # Asked with HEAD only; the target, off the shortener, was never asked.
        self.assertTrue(server.requests)
        self.assertTrue(all(r[:2] == ("HEAD", "/gh") for r in server.requests), server.requests)

        # Each failure keeps the short link, with the reason for the tester and the log.
        for path, reason in (("/loop", "the short link redirects in a loop"),
                             ("/page", f"{host} answered 200 without a redirect"),
                             ("/slow", f"{host} did not answer within 3000 ms")):
            with self.subTest(path=path):
                self.setUp()
                link = f"http://{host}{path}"
                got = self.client(app_binary(), "--which", link)
                self.assertIn(f"Not expanded: {reason}; the short link is kept\n", got.stdout)
                got = self.client(app_binary(), link)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(list(self.launched().values()), [[link]])
                log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
                self.assertIn(f"{link} is kept, not expanded: {reason}\n", log)
        # Every answer set a cookie; no request sent one back.
        self.assertEqual([r for r in server.requests if r[2] is not None], [])

    def test_a_link_that_is_not_utf8_text_is_refused_before_routing(self):
        # A rule matches github.com: the bytes would reach the rules, GLib and the application.
        link = b"https://github.com/caf\xe9"
        for argv in ([link], [b"--which", link]):
            with self.subTest(argv=argv):
                got = subprocess.run([str(app_binary()).encode(), *argv], env=self.desktop.env,
                                     capture_output=True, timeout=20)
                self.assertEqual(got.returncode, 2, got.stderr)
                self.assertIn(b"not a link: https://github.com/caf\\xe9 is not UTF-8 text", got.stderr)
                self.assertEqual(got.stdout, b"")
        self.assertEqual(self.launched(timeout=2), {})
        self.assertNotRegex(self.app.proc.stderr_text(), r"GLib[-\w]*-CRITICAL")

    def test_a_second_start_hands_its_links_over_and_ends(self):
        before = self.lark_gate_processes()
        started = time.monotonic()
        got = self.client(app_binary(), "https://gist.github.com/y")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(self.launched(), {"work": ["https://gist.github.com/y"]})
        self.assertEqual(self.lark_gate_processes(), before)
        log = (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()
        self.assertIn("][INFO] Get Matching Rules with URL gist.github.com\n", log)

    def test_as_the_default_handler_gio_and_xdg_open_reach_the_rule_or_the_fallback(self):
        status = self.set_default(True)
        self.addCleanup(self.set_default, False)
        self.assertTrue(status["isDefault"], status)
        self.assertEqual(status["previous"]["https"], "other-browser.desktop")
        mimeapps = (Path(self.desktop.env["XDG_CONFIG_HOME"]) / "mimeapps.list").read_text()
        self.assertIn(f"x-scheme-handler/https={DESKTOP_ID}", mimeapps)

        for client, url, record in (
                (["gio", "open"], "https://github.com/lark/gate", "work"),
                (["xdg-open"], "https://www.github.com/x", "work"),
                (["gio", "open"], "https://example.org/no-rule", "other"),  # the previous default
                (["xdg-open"], "http://example.net/no-rule", "other")):
            with self.subTest(client=client[0], url=url):
                self.setUp()
                got = self.client(*client, url)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(self.launched(), {record: [url]})
        self.assertEqual(len(self.lark_gate_processes()), 1)

        status = self.set_default(False)
        self.assertFalse(status["isDefault"])
        mimeapps = (Path(self.desktop.env["XDG_CONFIG_HOME"]) / "mimeapps.list").read_text()
        self.assertIn("x-scheme-handler/https=other-browser.desktop", mimeapps)

    def test_switching_many_times_at_once_ends_as_the_last_call_asked(self):
        # Fired without waiting, as a person flicking the switch; the last call is the one that counts.
        fire = """
const [last, done] = arguments;
const calls = [];
for (let i = 0; i < 24; i++) calls.push(window.__LARK_GATE__.invoke("handler_set_default", {enabled: i % 2 === 0}));
calls.push(window.__LARK_GATE__.invoke("handler_set_default", {enabled: last}));
Promise.allSettled(calls).then(r => done(r.map(x => x.status === "fulfilled" ? x.value : {error: String(x.reason)})));
"""
        mimeapps = Path(self.desktop.env["XDG_CONFIG_HOME"]) / "mimeapps.list"
        self.addCleanup(self.set_default, False)
        for round_ in range(3):
            for last in (False, True, False):
                with self.subTest(round=round_, last=last):
                    answers = self.wd.execute_async(fire, last)
                    self.assertTrue(all("error" not in a for a in answers), answers)
                    self.assertEqual(answers[-1]["isDefault"], last, answers[-1])
                    want = DESKTOP_ID if last else "other-browser.desktop"
                    defaults = configparser.ConfigParser(interpolation=None, strict=False)
                    defaults.optionxform = str
                    defaults.read_string(mimeapps.read_text())
                    for scheme in ("http", "https"):
                        pinned = defaults["Default Applications"][f"x-scheme-handler/{scheme}"]
                        self.assertEqual(pinned.split(";")[0], want)
                        query = self.client("xdg-mime", "query", "default", f"x-scheme-handler/{scheme}")
                        self.assertEqual(query.stdout.strip(), want, query.stderr)
                        gio = self.client("gio", "mime", f"x-scheme-handler/{scheme}")
                        self.assertIn(f"Default application for “x-scheme-handler/{scheme}”: {want}", gio.stdout)
                    self.assertEqual(self.set_default(last)["isDefault"], last)


    def test_a_link_the_caller_cannot_start_takes_the_programs_way(self):
        # The caller starts the chosen entry itself; one that sees other desktop entries than the
        # running program (another data folder) cannot find it and hands the link back.
        env = dict(self.desktop.env, XDG_DATA_HOME=str(self.desktop.root / "elsewhere"))
        got = subprocess.run([app_binary(), "https://github.com/moved"], env=env, capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("cannot start work-browser.desktop", got.stderr)
        self.assertEqual(self.launched(), {"work": ["https://github.com/moved"]})

    def test_a_renamed_application_is_found_under_its_new_entry(self):
        # Lookups by name are kept between links; a change of the desktop entries must count.
        self.assertEqual(self.client(app_binary(), "https://github.com/before").returncode, 0)
        self.assertEqual(self.launched(), {"work": ["https://github.com/before"]})
        apps = Path(self.desktop.env["XDG_DATA_HOME"]) / "applications"
        old = apps / "work-browser.desktop"
        saved = old.read_text()
        self.addCleanup(old.write_text, saved)
        old.write_text(saved.replace("Name=Work Browser", "Name=Former Work Browser"))
        renamed = apps / "new-work-browser.desktop"
        renamed.write_text(saved.replace(str(self.records / "work"), str(self.records / "new-work")))
        self.addCleanup(renamed.unlink)
        deadline = time.monotonic() + RECORD_TIMEOUT
        while True:
            self.setUp()
            self.assertEqual(self.client(app_binary(), "https://github.com/after").returncode, 0)
            got = self.launched()
            if got == {"new-work": ["https://github.com/after"]}:
                break
            self.assertEqual(got, {"work": ["https://github.com/after"]}, "only the old or the new entry")
            self.assertLess(time.monotonic(), deadline, "the new entry was never used")
            time.sleep(0.5)

    def test_the_picker_asks_and_remembers_the_choice_as_a_rule(self):
        rid = self.invoke("store_load", {"path": "settings.json"})["value"]
        self.invoke("store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "ask"})
        self.addCleanup(self.invoke, "store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "fallback"})
        url = "https://www.news.example.org/a"
        self.assertEqual(self.client(app_binary(), url).returncode, 0)
        self.desktop.wait_window(PICKER_TITLE, timeout=10)
        self.assertEqual(self.launched(timeout=1), {}, "nothing opens before the user chooses")

        main = self.wd.window_handle()
        self.wd.switch_window(window_handle(self.wd, "picker"))
        self.addCleanup(self.wd.switch_window, main)
        self.wd.wait_for("return document.querySelector('[data-testid=picker-host]')?.textContent"
                         ".includes('www.news.example.org')", timeout=10)
        self.desktop.screenshot("picker")
        # Typed into the focused filter, as a user would; then remember and choose with Enter.
        self.wd.request("POST", f"/session/{self.wd.session_id}/actions", {"actions": [{
            "type": "key", "id": "keyboard", "actions": [a for c in "Oth" for a in (
                {"type": "keyDown", "value": c}, {"type": "keyUp", "value": c})]}]})
        self.wd.wait_for("return [...document.querySelectorAll('[role=option]')].map(o => o.textContent)"
                         ".join('|').includes('Other Browser') && "
                         "document.querySelectorAll('[role=option]').length === 1", timeout=5)
        self.wd.execute("document.querySelector('input[type=checkbox], [role=checkbox]').click()")
        self.wd.request("POST", f"/session/{self.wd.session_id}/actions", {"actions": [{
            "type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": "\ue007"},
                                                        {"type": "keyUp", "value": "\ue007"}]}]})
        self.assertEqual(self.launched(), {"other": [url]})
        deadline = time.monotonic() + 5
        while self.desktop.find_windows(PICKER_TITLE, visible_only=True) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.desktop.find_windows(PICKER_TITLE, visible_only=True), [])

        db = Path(self.desktop.env["XDG_CONFIG_HOME"]) / CONFIG / "lark-gate.db"
        con = sqlite3.connect(db)
        rows = con.execute("SELECT matchers, application FROM rules WHERE application = 'Other Browser'").fetchall()
        con.close()
        self.assertEqual(rows, [('[{"type":"domain","value":"news.example.org"}]', "Other Browser")])

        # The next link of that domain goes straight through.
        self.setUp()
        self.assertEqual(self.client(app_binary(), "https://news.example.org/b").returncode, 0)
        self.assertEqual(self.launched(), {"other": ["https://news.example.org/b"]})
        self.assertEqual(self.desktop.find_windows(PICKER_TITLE, visible_only=True), [])


class MissingApplication(HandlerCase):
    """A rule's application whose desktop entry goes away: its links go where no rule decides, and a
    notification says so, whether the link was clicked elsewhere or dropped."""
    BROWSERS = {
        "work-browser.desktop": ("work", "Work Browser", True),
        "other-browser.desktop": ("other", "Other Browser", True),
    }
    PREVIOUS_DEFAULT = "other-browser.desktop"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.add_code_rule()
        assert cls.invoke("handler_set_default", {"enabled": True})["ok"]

    def notes(self):
        if not self.notified.exists():
            return []
        return [json.loads(line) for line in self.notified.read_text().splitlines()]

    def remove_work_browser(self):
        apps = Path(self.desktop.env["XDG_DATA_HOME"]) / "applications"
        entry = apps / "work-browser.desktop"
        saved = entry.read_text()
        entry.unlink()
        subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)

        def put_back():
            entry.write_text(saved)
            subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)
        self.addCleanup(put_back)
        # Until the running program has seen the change, a link may still be given to the entry.
        deadline = time.monotonic() + 10
        while any(a["name"] == "Work Browser" for a in self.invoke("handler_apps")["value"]):
            self.assertLess(time.monotonic(), deadline, "the program never saw the entry go")
            time.sleep(0.1)

    def expect_fallback_and_one_note(self, url, before):
        self.assertEqual(self.launched(), {"other": [url]})
        deadline = time.monotonic() + RECORD_TIMEOUT
        while len(self.notes()) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # a second notification would be here by now
        notes = self.notes()[before:]
        self.assertEqual(len(notes), 1, notes)
        self.assertEqual(notes[0]["summary"], "Work Browser is not installed")
        self.assertEqual(notes[0]["body"].split("\n"), [url, "Opened in Other Browser instead."])

    def test_a_clicked_link_goes_to_the_fallback_and_a_dropped_one_too(self):
        # Installed, the rule's application opens the link, with no word.
        self.assertEqual(self.client("gio", "open", "https://github.com/before").returncode, 0)
        self.assertEqual(self.launched(), {"work": ["https://github.com/before"]})
        self.assertEqual(self.notes(), [])

        self.remove_work_browser()
        with self.subTest("clicked"):
            self.setUp()
            url = "https://github.com/clicked"
            got = self.client("gio", "open", url)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.expect_fallback_and_one_note(url, 0)

        with self.subTest("dropped"):
            self.setUp()
            url = "https://github.com/dropped"
            before = len(self.notes())
            wid = self.desktop.wait_window()
            source, grab = self.desktop.start_drag_source(url, x=40, y=40)
            self.addCleanup(source.stop)
            geo = self.desktop.geometry(wid)
            self.desktop.drag(grab, (geo["x"] + geo["width"] // 2, geo["y"] + geo["height"] // 2))
            self.expect_fallback_and_one_note(url, before)

    def test_under_ask_me_the_picker_asks(self):
        rid = self.invoke("store_load", {"path": "settings.json"})["value"]
        self.invoke("store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "ask"})
        self.addCleanup(self.invoke, "store_set", {"rid": rid, "key": "whenNoRuleMatches", "value": "fallback"})
        self.remove_work_browser()
        before = len(self.notes())
        url = "https://github.com/asked"
        self.assertEqual(self.client(app_binary(), url).returncode, 0)
        self.desktop.wait_window(PICKER_TITLE, timeout=10)
        self.assertEqual(self.launched(timeout=1), {}, "nothing opens before the user chooses")
        deadline = time.monotonic() + RECORD_TIMEOUT
        while len(self.notes()) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        notes = self.notes()[before:]
        self.assertEqual([n["summary"] for n in notes], ["Work Browser is not installed"])
        self.assertEqual(notes[0]["body"].split("\n"), [url, "Choose where to open it."])


class AppLinks(HandlerCase):
    """"The application for this link": a web link in its application's own form, opened by the
    desktop's handler for that scheme; without one, or when that handler is Lark Gate itself, the
    link goes where no rule decides, as it was."""
    BROWSERS = {
        "browser.desktop": ("browser", "Browser", True),
        "zoom.desktop": ("zoom", "Zoom", "x-scheme-handler/zoommtg;"),
        "calls.desktop": ("calls", "Calls", "x-scheme-handler/tel;"),
    }
    PREVIOUS_DEFAULT = "browser.desktop"
    TARGET = "The application for this link"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # An entry running Lark Gate's own program, registered for a scheme of its own.
        apps = Path(cls.desktop.env["XDG_DATA_HOME"]) / "applications"
        (apps / "loop.desktop").write_text("[Desktop Entry]\nType=Application\nName=Loop\n"
                                           f"Exec={Path(app_binary()).resolve()} %u\n"
                                           "MimeType=x-scheme-handler/selfloop;\n")
        subprocess.run(["update-desktop-database", str(apps)], check=True, timeout=30)
        hosts = ["zoom.us", "nohandler.example", "loop.example"]
        got = cls.invoke("db_execute", {
            "db": "sqlite:lark-gate.db",
            "query": "INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, 'link', $2, $3, 1)",
            "values": ["Apps", json.dumps([{"type": "domain", "value": h} for h in hosts]), cls.TARGET]})
        assert got["ok"], got

    def setUp(self):
        super().setUp()
        self.set_preferences(fallbackApplication="Browser", appLinks=[
            {"name": "No handler", "host": "nohandler.example", "path": "/m/{id}", "link": "nohandler://m/{id}"},
            {"name": "Loop", "host": "loop.example", "path": "/x/{id}", "link": "selfloop:{id}"},
            {"name": "Broken", "host": "loop.example", "path": "x", "link": "selfloop:{id}"},
        ])
        assert self.invoke("route_decide", {"url": "https://zoom.us/"})["ok"]

    def open_link(self, url):
        got = self.client(app_binary(), url)
        self.assertEqual(got.returncode, 0, got.stderr)
        return self.launched()

    def log(self):
        return (Path(self.desktop.env["XDG_STATE_HOME"]) / CONFIG / "Lark Gate.log").read_text()

    def test_a_zoom_meeting_opens_in_the_zoom_handler_in_its_own_form(self):
        got = self.client(app_binary(), "--which", "https://example.zoom.us/j/123?pwd=x")
        self.assertIn(f"Opens in: {self.TARGET}\n", got.stdout)
        self.assertEqual(self.open_link("https://example.zoom.us/j/123?pwd=x"),
                         {"zoom": ["zoommtg://zoom.us/join?confno=123&pwd=x"]})
        self.assertIn("https://example.zoom.us/j/123?pwd=x opens in Zoom as zoommtg://zoom.us/join?confno=123&pwd=x "
                      "(Zoom meeting)", self.log())
        # One the table cannot convert (no meeting id) goes where no rule decides, as it was.
        self.setUp()
        self.assertEqual(self.open_link("https://example.zoom.us/j/"), {"browser": ["https://example.zoom.us/j/"]})
        # The page's own way (a dropped link takes it) asks the native side alike.
        self.setUp()
        got = self.invoke("handler_app_link", {"url": "https://example.zoom.us/j/77"})
        self.assertEqual(got.get("value"), {"url": "zoommtg://zoom.us/join?confno=77", "application": "Zoom",
                                            "by": "Zoom meeting"})

    def test_tel_links_go_to_the_desktops_handler_for_them(self):
        got = self.invoke("handler_app_link", {"url": "tel:+1-555-0100"})
        self.assertEqual(got.get("value"), {"url": "tel:+1-555-0100", "application": "Calls", "by": "tel"})

    def test_without_a_handler_for_the_scheme_the_link_goes_to_the_browser(self):
        url = "https://nohandler.example/m/5"
        self.assertEqual(self.open_link(url), {"browser": [url]})
        self.assertIn(f"{url} does not open in an application of its own (no application handles nohandler: "
                      "links): it goes where no rule decides", self.log())
        self.assertIn("the application link \u201cBroken\u201d is left out", self.log())

    def test_a_handler_that_is_lark_gate_itself_is_not_used(self):
        url = "https://loop.example/x/9"
        self.assertEqual(self.open_link(url), {"browser": [url]})
        time.sleep(1)  # a loop would have started more of the program by now
        self.assertEqual(len(self.lark_gate_processes()), 1)
        self.assertIn("the handler for selfloop: links is Lark Gate itself", self.log())
        self.assertEqual(self.invoke("handler_app_link", {"url": url}).get("value"),
                         {"why": "the handler for selfloop: links is Lark Gate itself"})


class NoLoop(HandlerCase):
    # Nothing but Lark Gate opens web links here.
    BROWSERS = {"text-editor.desktop": ("editor", "Text Editor", False)}

    def test_a_link_with_nowhere_to_go_is_announced_once_and_started_nowhere(self):
        self.assertTrue(self.set_default(True)["isDefault"])
        got = self.client("gio", "open", "https://example.org/nowhere")
        self.assertEqual(got.returncode, 0, got.stderr)
        deadline = time.monotonic() + RECORD_TIMEOUT
        while not self.notified.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(2)  # a loop would start more processes and more notifications by now
        notes = [json.loads(line) for line in self.notified.read_text().splitlines()]
        self.assertEqual(len(notes), 1, notes)
        self.assertIn("https://example.org/nowhere", notes[0]["body"])
        self.assertEqual(len(self.lark_gate_processes()), 1)
        self.assertEqual(self.launched(timeout=1), {})


if __name__ == "__main__":
    unittest.main()

"""Minimal W3C WebDriver client over urllib (no third-party packages)."""

import json
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    """A WebDriver command failed; carries the W3C error code when there is one."""

    def __init__(self, method, path, status, error, message, stacktrace=""):
        self.method = method
        self.path = path
        self.status = status
        self.error = error
        self.message = message
        self.stacktrace = stacktrace
        where = f"{method} {path}"
        if status is not None:
            where += f" -> HTTP {status}"
        super().__init__(f"{where}: {error}: {message}")


class WebDriver:
    """One session on one driver. Create with WebDriver.connect(url, capabilities)."""

    def __init__(self, base_url, timeout=30.0):
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self.session_id = None
        self.capabilities = {}

    # -- transport -------------------------------------------------------
    def request(self, method, path, body=None, timeout=None):
        data = None
        headers = {"Accept": "application/json"}
        if body is not None or method == "POST":
            # POST bodies must be JSON objects, even when empty.
            data = json.dumps({} if body is None else body).encode()
            headers["Content-Type"] = "application/json; charset=utf-8"
        req = urllib.request.Request(self.base_url + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout) as resp:
                raw = resp.read()
                status = resp.status
        except urllib.error.HTTPError as e:
            raw = e.read()
            status = e.code
        except (urllib.error.URLError, OSError) as e:
            reason = getattr(e, "reason", e)
            raise WebDriverError(method, path, None, "transport error", str(reason)) from None
        try:
            payload = json.loads(raw.decode("utf-8") or "{}")
        except ValueError:
            raise WebDriverError(method, path, status, "bad response", raw[:500].decode("utf-8", "replace")) from None
        value = payload.get("value") if isinstance(payload, dict) else None
        if status >= 400:
            v = value if isinstance(value, dict) else {}
            raise WebDriverError(method, path, status, v.get("error", "unknown error"),
                                 v.get("message", ""), v.get("stacktrace", ""))
        return value

    def _s(self, suffix=""):
        if not self.session_id:
            raise WebDriverError("-", suffix, None, "no session", "no session is open")
        return f"/session/{self.session_id}{suffix}"

    # -- server ----------------------------------------------------------
    def status(self):
        return self.request("GET", "/status", timeout=2)

    def wait_until_up(self, timeout=10.0, alive=None):
        """Poll /status until the driver answers; stop early once alive() says it died."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if alive is not None and not alive():
                raise WebDriverError("GET", "/status", None, "driver exited",
                                     "driver process exited before answering")
            try:
                return self.status()
            except WebDriverError as e:
                last = e
            time.sleep(0.1)
        raise WebDriverError("GET", "/status", None, "timeout",
                             f"driver not answering after {timeout}s (last: {last})")

    # -- session ---------------------------------------------------------
    def new_session(self, always_match=None, first_match=None, timeout=None):
        caps = {"alwaysMatch": always_match or {}}
        if first_match:
            caps["firstMatch"] = first_match
        value = self.request("POST", "/session", {"capabilities": caps}, timeout=timeout)
        self.session_id = value["sessionId"]
        self.capabilities = value.get("capabilities", {})
        return value

    def delete_session(self):
        if not self.session_id:
            return
        try:
            self.request("DELETE", self._s(), timeout=5)
        finally:
            self.session_id = None

    def set_timeouts(self, script_ms=None, page_load_ms=None, implicit_ms=None):
        body = {}
        if script_ms is not None:
            body["script"] = script_ms
        if page_load_ms is not None:
            body["pageLoad"] = page_load_ms
        if implicit_ms is not None:
            body["implicit"] = implicit_ms
        self.request("POST", self._s("/timeouts"), body)

    # -- navigation ------------------------------------------------------
    def current_url(self):
        return self.request("GET", self._s("/url"))

    def get(self, url):
        self.request("POST", self._s("/url"), {"url": url})

    def title(self):
        return self.request("GET", self._s("/title"))

    # -- scripts ---------------------------------------------------------
    def execute(self, script, *args):
        """Run a function body synchronously in the page; `return x` yields x."""
        return self.request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Run a function body whose last argument is the callback to call with the result."""
        return self.request("POST", self._s("/execute/async"), {"script": script, "args": list(args)})

    def wait_for(self, script, *args, timeout=5.0, interval=0.1):
        """Poll a sync script until it returns something truthy; return that value."""
        deadline = time.monotonic() + timeout
        value = None
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() >= deadline:
                return value
            time.sleep(interval)

    # -- elements --------------------------------------------------------
    def find_element(self, using, value):
        """using: 'css selector', 'xpath', 'link text', ... Returns an element id."""
        found = self.request("POST", self._s("/element"), {"using": using, "value": value})
        return found[ELEMENT_KEY]

    def find_elements(self, using, value):
        found = self.request("POST", self._s("/elements"), {"using": using, "value": value})
        return [f[ELEMENT_KEY] for f in found]

    def element_click(self, element_id):
        self.request("POST", self._s(f"/element/{element_id}/click"))

    def element_text(self, element_id):
        return self.request("GET", self._s(f"/element/{element_id}/text"))

    @staticmethod
    def element_arg(element_id):
        """Wrap an element id so it can be passed as a script argument."""
        return {ELEMENT_KEY: element_id}

    # -- windows ---------------------------------------------------------
    def window_handle(self):
        return self.request("GET", self._s("/window"))

    def window_handles(self):
        return self.request("GET", self._s("/window/handles"))

    def switch_window(self, handle):
        self.request("POST", self._s("/window"), {"handle": handle})

    def close_window(self):
        """Close the current top-level browsing context; returns remaining handles."""
        return self.request("DELETE", self._s("/window"))

    def window_rect(self):
        return self.request("GET", self._s("/window/rect"))

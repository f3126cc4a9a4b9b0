"""A throw-away desktop for end-to-end tests: Xvfb with a window manager (openbox), and
WebKitWebDriver driving the program's own main window. The caller runs inside dbus-run-session,
so every program started here shares one session bus. Every wait is bounded and fails with a
message that says what did not happen."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


# Sanitizer builds run the programs several times slower: `./dev test --sanitize` sets this
# factor, and every bounded wait of the end-to-end tests is stretched by it (the waits bound how
# long something may take to happen; none of them is what a test checks).
TIME_SCALE = float(os.environ.get("QUELVO_TEST_TIME_SCALE", "1"))


def wait_until(what, predicate, timeout=10.0, interval=0.05):
    """Polls `predicate` until it returns a true value; raises with `what` after `timeout`
    (stretched by TIME_SCALE)."""
    timeout *= TIME_SCALE
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


# The bound on a program's start (a window manager, a browser session, a first page): generous,
# because a loaded machine or a sanitizer build starts them many times slower than usual.
START_TIMEOUT = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """Xvfb and openbox on a display of their own."""

    def __init__(self, width=1280, height=1024):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = f":{number}"
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            wait_until("openbox to manage the screen", self._managed, timeout=START_TIMEOUT)
        except BaseException:
            # Nothing of a desktop that did not come up outlives the attempt.
            self.close()
            raise

    def _managed(self):
        if self.wm.poll() is not None:
            raise AssertionError(f"openbox exited with status {self.wm.returncode}")
        return "_NET_SUPPORTING_WM_CHECK" in self.run(["xprop", "-root"])

    def run(self, args, check=False):
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed: {r.stderr.strip()}")
        return r.stdout

    def find_window(self, name):
        """The X window id of the largest window titled exactly `name`, or None."""
        out = self.run(["xwininfo", "-root", "-tree"])
        best = None
        for m in re.finditer(r'^\s+(0x[0-9a-f]+) "(.*?)":.*?(\d+)x(\d+)[+-]', out, re.M):
            if m.group(2) != name:
                continue
            area = int(m.group(3)) * int(m.group(4))
            if best is None or area > best[0]:
                best = (area, int(m.group(1), 16))
        return best[1] if best else None

    def window_info(self, window):
        out = self.run(["xwininfo", "-id", str(window)], check=True)
        info = {}
        for key, pattern in {
            "x": r"Absolute upper-left X:\s+(-?\d+)",
            "y": r"Absolute upper-left Y:\s+(-?\d+)",
            "width": r"Width:\s+(\d+)",
            "height": r"Height:\s+(\d+)",
            "map_state": r"Map State:\s+(\w+)",
            "override_redirect": r"Override Redirect State:\s+(\w+)",
        }.items():
            m = re.search(pattern, out)
            info[key] = m.group(1) if m else None
        for key in ("x", "y", "width", "height"):
            info[key] = int(info[key])
        return info

    def stacking(self):
        """Top-level window ids, bottom first."""
        out = self.run(["xwininfo", "-root", "-children"])
        return [int(m, 16) for m in re.findall(r"^\s+(0x[0-9a-f]+)", out, re.M)]

    def click(self, x, y):
        self.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


class WebDriver:
    """WebKitWebDriver with one session that starts the program with --automation."""

    def __init__(self, desktop, binary, env):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            wait_until("WebKitWebDriver to listen", self._listening, timeout=START_TIMEOUT)
            caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
                "binary": binary, "args": ["--automation"]}}}}
            answer = self.request("POST", "/session", caps, timeout=START_TIMEOUT)
            self.session = answer["sessionId"]
        except BaseException:
            self.quit()
            raise

    def _listening(self):
        try:
            urllib.request.urlopen(self.base + "/status", timeout=1).read()
            return True
        except (urllib.error.URLError, ConnectionError):
            return False

    def request(self, method, path, body=None, timeout=20):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.read().decode()}") from None

    def session_request(self, method, path, body=None, timeout=20):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def url(self):
        return self.session_request("GET", "/url")

    def execute(self, script, *args):
        return self.session_request("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script` with `done` as its last argument; returns what it passes to done."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.session_request("POST", "/execute/async",
                                    {"script": wrapped, "args": list(args)})

    def invoke(self, command, args=None):
        """Invokes through the page API; returns ["ok", value] or ["err", text]."""
        return self.execute_async(
            "window.__QUELVO__.invoke(arguments[0], arguments[1]).then("
            "v => done(['ok', v]), e => done(['err', e]));", command, args or {})

    def element_rect(self, css):
        element = self.session_request("POST", "/element", {"using": "css selector", "value": css})
        ref = next(iter(element.values()))
        return self.session_request("GET", f"/element/{ref}/rect")

    def quit(self):
        if self.session is not None:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=10)
            except (AssertionError, OSError):
                pass
        self.driver.terminate()
        try:
            self.driver.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.driver.kill()


def program_env(base_env, home):
    """The program's environment: its own home and data folders, no network."""
    return dict(base_env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CONFIG_HOME=os.path.join(home, "config"), QUELVO_BACKEND="linux",
                QUELVO_CATALOGUE_BASE_URL="http://127.0.0.1:9", NO_AT_BRIDGE="1")


def temp_home():
    return tempfile.mkdtemp(prefix="quelvo-e2e-")


def remove_home(path):
    shutil.rmtree(path, ignore_errors=True)

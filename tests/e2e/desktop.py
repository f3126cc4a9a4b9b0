"""A throw-away desktop for end-to-end tests: Xvfb with a window manager (openbox), and
WebKitWebDriver driving the program's own main window. The caller runs inside dbus-run-session,
so every program started here shares one session bus, and has a runtime folder of its own, so
that the accessibility bus that session bus starts is its own too. Every wait is bounded and
fails with a message that says what did not happen."""

import atexit
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request


# Sanitizer builds run the programs several times slower: `./dev test --sanitize` sets this
# factor, and every bounded wait of the end-to-end tests is stretched by it (the waits bound how
# long something may take to happen; none of them is what a test checks).
TIME_SCALE = float(os.environ.get("QUELVO_TEST_TIME_SCALE", "1"))


def load_factor():
    """How much slower than an idle machine this one runs now: the one-minute load average per
    processor this process may use, at least 1. A machine running other suites beside this one
    (load 20 on 8 processors) starts programs and answers keys a few times slower."""
    try:
        return max(1.0, os.getloadavg()[0] / max(1, len(os.sched_getaffinity(0))))
    except OSError:
        return 1.0


# What a wait that ran out adds to its message, unless the wait names its own: set by a test
# (DesktopTest: the program's last log lines), so a failure says what the program was doing.
_failure_context = None


def set_failure_context(provider):
    global _failure_context
    _failure_context = provider


def wait_until(what, predicate, timeout=10.0, interval=0.05, context=None):
    """Polls `predicate` until it returns a true value; raises with `what` after `timeout`
    (stretched by TIME_SCALE and by the machine's load when the wait starts), followed by what
    `context` (or the test's failure context) tells."""
    timeout *= TIME_SCALE * load_factor()
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(with_failure_context(
                f"timed out after {timeout:.0f} s waiting for {what}", context))
        time.sleep(interval)


def with_failure_context(message, context=None):
    """`message`, followed by what `context` (or the test's failure context) tells."""
    provider = context or _failure_context
    if provider:
        try:
            told = provider()
        except Exception as e:  # the context only adds to the message
            told = f"(the failure context could not be read: {e})"
        if told:
            message += "\n" + told
    return message


def last_log_lines(data_dir, count=25):
    """The program's last `count` log lines under `data_dir`/logs, as a block for a message."""
    logs = os.path.join(data_dir, "logs")
    try:
        names = sorted(os.listdir(logs))
    except FileNotFoundError:
        return "the program has written no log"
    lines = []
    for name in names:
        with open(os.path.join(logs, name), errors="replace") as f:
            lines += f.read().splitlines()
    return "the program's last log lines:\n" + "\n".join(lines[-count:])


# The bound on a program's start (a window manager, a browser session, a first page): generous,
# because a loaded machine or a sanitizer build starts them many times slower than usual.
START_TIMEOUT = 60.0


def bus_name_owner(env, name):
    """The unique name that owns `name` on the session bus of `env`, or None."""
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus",
                        "--method", "org.freedesktop.DBus.GetNameOwner", name],
                       env=env, capture_output=True, text=True, timeout=20)
    m = re.match(r"\('([^']*)',\)", r.stdout.strip()) if r.returncode == 0 else None
    return m.group(1) if m else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_RUNTIME_DIR = None


def session_runtime_dir():
    """The runtime folder (XDG_RUNTIME_DIR) of this process's session, a fresh 0700 temporary
    folder made at the first call and removed at exit. The session bus starts the accessibility
    bus launcher on demand with its activation environment, and the launcher puts the
    accessibility bus's socket in $XDG_RUNTIME_DIR/at-spi (~/.cache/at-spi when unset), where a
    session beside this one (another copy of the suite) would take it over. One folder for the
    whole process, not one per desktop: the launcher, once started, lives as long as the session
    bus, past the desktops of the tests before."""
    global _RUNTIME_DIR
    if _RUNTIME_DIR is None:
        _RUNTIME_DIR = tempfile.mkdtemp(prefix="quelvo-runtime-")
        atexit.register(shutil.rmtree, _RUNTIME_DIR, True)
        if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            r = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.UpdateActivationEnvironment",
                 f"dict:string:string:XDG_RUNTIME_DIR,{_RUNTIME_DIR}"],
                capture_output=True, text=True, timeout=20)
            if r.returncode != 0:
                raise AssertionError("cannot give the session bus its runtime folder: "
                                     f"{r.stderr.strip()}")
    return _RUNTIME_DIR


class DesktopDidNotStart(AssertionError):
    """Xvfb or openbox of one attempt did not come up; a new display is tried."""


class WindowManagerExited(DesktopDidNotStart):
    pass


class Desktop:
    """Xvfb and openbox on a display of their own; with `compositor` (a command line such as
    ["xcompmgr", "-c"]) a compositing manager runs on it too."""

    # A window manager that ends at once is started again on a new display: under heavy load
    # (several suites at once) openbox has been seen to exit with status 1 right after its start.
    ATTEMPTS = 3

    def __init__(self, width=1280, height=1024, compositor=None):
        self.width, self.height = width, height
        self.compositor = None
        for attempt in range(1, self.ATTEMPTS + 1):
            try:
                self._start(width, height)
                if compositor:
                    self._start_compositor(compositor)
                return
            except DesktopDidNotStart as e:
                if attempt == self.ATTEMPTS:
                    raise AssertionError(f"{e} (attempt {attempt} of {self.ATTEMPTS})") from None
                print(f"desktop: {e}; starting a new display", flush=True)

    def _start(self, width, height):
        read_fd, write_fd = os.pipe()
        xvfb_output = tempfile.TemporaryFile()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=xvfb_output)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.xvfb.wait(timeout=20)
            xvfb_output.seek(0)
            said = xvfb_output.read().decode(errors="replace").strip().splitlines()[-3:]
            xvfb_output.close()
            raise DesktopDidNotStart(f"Xvfb did not start (status {self.xvfb.returncode}): "
                                     f"{' / '.join(said) or 'nothing on its output'}")
        xvfb_output.close()
        self.display = f":{number}"
        self.env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=session_runtime_dir())
        self.wm_output = tempfile.TemporaryFile()
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=self.wm_output,
                                   stderr=self.wm_output)
        try:
            wait_until("openbox to manage the screen", self._managed, timeout=START_TIMEOUT)
        except BaseException:
            # Nothing of a desktop that did not come up outlives the attempt.
            self.close()
            raise

    def _start_compositor(self, command):
        # Whether it has taken the screen is for the program under test to see (GDK tells it);
        # here it only has to stay up.
        self.compositor = subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        self.env["QUELVO_TEST_COMPOSITOR"] = " ".join(command)
        if self.compositor.poll() is not None:
            self.close()
            raise AssertionError(f"{command[0]} exited with status {self.compositor.returncode} "
                                 f"on {self.display}")

    def _managed(self):
        if self.wm.poll() is not None:
            self.wm_output.seek(0)
            said = self.wm_output.read().decode(errors="replace").strip()
            raise WindowManagerExited(f"openbox exited with status {self.wm.returncode} on "
                                      f"{self.display}: {said or 'nothing on its output'}")
        return "_NET_SUPPORTING_WM_CHECK" in self.run(["xprop", "-root"])

    def run(self, args, check=False):
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed: {r.stderr.strip()}")
        return r.stdout

    def save_screen(self, name, settle=True, unlike=None):
        """Writes what the whole screen shows now to `name`.png in the folder that
        QUELVO_SCREENS_DIR names (the build's screens/ under ./dev test); nothing without it.
        Answers the picture's bytes (None without the folder). Without `settle`, one capture is
        taken at once (for what moves, such as a level meter). With `unlike` (the bytes of an
        earlier picture), a capture equal to it does not count: the page has changed, and the
        screen has not caught up with it yet."""
        folder = os.environ.get("QUELVO_SCREENS_DIR")
        if not folder:
            return None
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        # The picture is taken once two captures 100 ms apart agree, so a page that is still
        # painting is not caught half drawn; after 5 s (stretched like every wait) the latest
        # capture stands.
        previous = None
        deadline = time.monotonic() + 5 * TIME_SCALE * load_factor()
        while True:
            self.run(["import", "-window", "root", path], check=True)
            with open(path, "rb") as f:
                current = f.read()
            if time.monotonic() > deadline or not settle or (
                    current == previous and current != unlike):
                return current
            previous = current
            time.sleep(0.1)

    def count_pixels(self, x, y, width, height, dark=True):
        """How many pixels of the screen's box (x, y, width, height) are dark (each channel
        below 64) or, with `dark` false, light (each above 192). The box is clipped to the
        screen; a box wholly off it has none."""
        data = self.screen_rgb(x, y, width, height)
        pixels = (data[i:i + 3] for i in range(0, len(data) - 2, 3))
        if dark:
            return sum(1 for p in pixels if max(p) < 64)
        return sum(1 for p in pixels if min(p) > 192)

    def screen_rgb(self, x, y, width, height):
        """The screen's box (x, y, width, height) as 8-bit RGB bytes, row by row, clipped to the
        screen."""
        r = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}",
                            "+repage", "-depth", "8", "rgb:-"],
                           env=self.env, capture_output=True, timeout=20)
        if r.returncode != 0:
            raise AssertionError(f"reading the screen failed: {r.stderr.decode().strip()}")
        return r.stdout

    def keycode(self, keysym):
        """The keycode of the key that carries `keysym` in the display's keyboard map."""
        for line in self.run(["xmodmap", "-pke"], check=True).splitlines():
            number, _, keysyms = line.removeprefix("keycode").partition("=")
            if keysym in keysyms.split():
                return number.strip()
        raise AssertionError(f"the keyboard map has no key for {keysym}")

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

    def close_by_its_button(self, window, stay_hidden=0.0, timeout=10.0):
        """Closes the main window by its close button (at 28, 28 inside the window) until it has
        been unmapped for `stay_hidden` seconds. The page shows its window once per load, as soon
        as it has rendered: a click before that show is undone by it, so the button is clicked
        again each second while the window is still (or again) on the screen."""
        last_click = [0.0]
        hidden_since = [None]

        def hidden():
            now = time.monotonic()
            info = self.window_info(window)
            if info["map_state"] == "IsUnMapped":
                if hidden_since[0] is None:
                    hidden_since[0] = now
                return now - hidden_since[0] >= stay_hidden
            hidden_since[0] = None
            if now - last_click[0] > 1.0:
                self.click(info["x"] + 28 + 12, info["y"] + 28 + 12)
                last_click[0] = now
            return False

        what = "the main window to hide" + (" and stay hidden" if stay_hidden else "")
        wait_until(what, hidden, timeout=timeout)

    def close(self):
        for p in (self.compositor, self.wm, self.xvfb):
            if p is None:
                continue
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


class WebDriver:
    """WebKitWebDriver with one session that starts the program with --automation."""

    def __init__(self, desktop, binary, env):
        self._start_driver(env)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"]}}}}
        self._make_session(caps)

    def _start_driver(self, env, *options):
        """Starts WebKitWebDriver with `options` and waits until it listens."""
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", *options],
                                       env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            wait_until("WebKitWebDriver to listen", self._listening, timeout=START_TIMEOUT)
        except BaseException:
            self.quit()
            raise

    def _make_session(self, caps):
        try:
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
            said = e.read().decode()
            # A session the driver lost (the program or its page ended): what the program's log
            # said last tells why.
            if "invalid session id" in said:
                said = with_failure_context(said)
            raise AssertionError(f"{method} {path}: {said}") from None

    def session_request(self, method, path, body=None, timeout=20):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def url(self):
        return self.session_request("GET", "/url")

    # WebKitWebDriver now and then answers a script with "Could not parse script result" on a
    # loaded machine: the script's answer got lost between the page and the driver. The script is
    # sent again, a few times; any other error stands at once.
    LOST_RESULT = "Could not parse script result"

    def execute(self, script, *args):
        for attempt in range(3):
            try:
                return self.session_request("POST", "/execute/sync",
                                            {"script": script, "args": list(args)})
            except AssertionError as e:
                if self.LOST_RESULT not in str(e) or attempt == 2:
                    raise
                time.sleep(0.2)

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


class LoopbackServer:
    """An HTTP server on 127.0.0.1 in a thread of its own; HTTPS when given a certificate and its
    key. `routes` maps a path to a function that answers the request handler it is given; other
    paths answer 404. Every request's path and headers are kept in `requests`."""

    def __init__(self, routes, cert=None, key=None):
        server = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server.requests.append((self.path, dict(self.headers)))
                route = routes.get(self.path)
                if route is None:
                    self.send_error(404)
                    return
                route(self)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        scheme = "http"
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.base = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


def send_body(handler, body, content_type="application/octet-stream", gate=None):
    """Answers 200 with `body`. With `gate` (a threading.Event), the first half goes out at once
    and the rest once the gate opens; a gate that stays shut for 60 s ends the answer short."""
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    half = len(body) // 2 if gate else len(body)
    handler.wfile.write(body[:half])
    handler.wfile.flush()
    if gate and gate.wait(timeout=60):
        handler.wfile.write(body[half:])
    handler.close_connection = True


def self_signed_certificate(folder):
    """A certificate for 127.0.0.1 and its key, made for this run; their paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def program_env(base_env, home):
    """The program's environment: its own home and data folders, no network (the catalogue
    service and, in a test build, the update service are a closed loopback port)."""
    return dict(base_env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CONFIG_HOME=os.path.join(home, "config"), QUELVO_BACKEND="linux",
                QUELVO_CATALOGUE_BASE_URL="http://127.0.0.1:9",
                QUELVO_UPDATER_HOST="https://127.0.0.1:9", NO_AT_BRIDGE="1")


def log_text(data):
    """The program's log files in its data folder `data`, oldest first, as one text."""
    logs = os.path.join(data, "logs")
    text = ""
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), errors="replace") as f:
            text += f.read()
    return text


def install_speech_model(fixtures, data):
    """Copies the synthetic speech model of the fixtures folder into the program's data folder as
    the model "sensevoice-small", which a config's `active_stt_model` then names."""
    shutil.copytree(os.path.join(fixtures, "models", "sense_voice"),
                    os.path.join(data, "models", "stt", "sensevoice-small"))


def png_icon_argb(path):
    """The image of a PNG icon file as a window's _NET_WM_ICON carries it: (width, height, ARGB
    pixels), read by the icon renderer of the build (tools/icons)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "tools", "icons"))
    import render_icons
    with open(path, "rb") as f:
        width, height, rgba = render_icons.decode_png_rgba(f.read())
    return width, height, [(rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]
                           for i in range(0, len(rgba), 4)]


def window_icons(desktop, window):
    """The images of a window's _NET_WM_ICON, each as (width, height, ARGB pixels)."""
    out = desktop.run(["xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON"])
    if "=" not in out:
        return []
    values = [int(v) for v in re.findall(r"\d+", out.split("=", 1)[1])]
    images = []
    while len(values) >= 2:
        w, h = values[0], values[1]
        images.append((w, h, values[2:2 + w * h]))
        values = values[2 + w * h:]
    return images


def window_class(desktop, window):
    """The class part of a window's WM_CLASS, or None."""
    m = re.search(r'WM_CLASS\(STRING\) = "[^"]*", "([^"]*)"',
                  desktop.run(["xprop", "-id", str(window), "WM_CLASS"]))
    return m.group(1) if m else None


def temp_home():
    return tempfile.mkdtemp(prefix="quelvo-e2e-")


def remove_home(path):
    shutil.rmtree(path, ignore_errors=True)


# The program's folder in its data folder.
APP_ID = "dev.quelvo.app"

# Runs in the page: whether the settings page's main layout has rendered.
MAIN_LAYOUT_SHOWN = "return !!document.querySelector('.nav-entry')"


class DesktopTest(unittest.TestCase):
    """A test on a throw-away desktop of its own, with a temporary home. Each piece is ended even
    when a later step of the set-up fails: a program left running would hold the single-instance
    name on the session bus that every test of a file shares, and each later launch would only
    show its window."""

    def start_desktop(self, config=None):
        """Starts the desktop and makes the home: `desktop`, `home`, `data` (the program's data
        folder) and `env` (the program's environment). With `config`, the program's settings file
        holds it."""
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.home = temp_home()
        self.addCleanup(remove_home, self.home)
        self.data = os.path.join(self.home, "data", APP_ID)
        if config is not None:
            os.makedirs(self.data)
            with open(os.path.join(self.data, "config.json"), "w") as f:
                json.dump(config, f)
        self.env = program_env(self.desktop.env, self.home)
        set_failure_context(lambda: last_log_lines(self.data))
        self.addCleanup(set_failure_context, None)

    def start_program(self, program, ready=None, what="the main layout to render"):
        """Starts `program` with `env` through WebDriver (`driver`) and waits until `ready`
        answers true (by default: the main layout has rendered)."""
        self.driver = WebDriver(self.desktop, program, self.env)
        self.addCleanup(self.driver.quit)
        ready = ready or (lambda: self.driver.execute(MAIN_LAYOUT_SHOWN))
        refused = []

        def started():
            # While the first page is still loading, WebKit may refuse a script ("unknown error"
            # with no message): the page is not there yet, and the wait goes on.
            try:
                return ready()
            except AssertionError as e:
                refused[:] = [e]
                return False

        try:
            wait_until(what, started, timeout=START_TIMEOUT)
        except AssertionError as e:
            raise AssertionError(f"{e}; the last refused script: {refused[0]}" if refused
                                 else str(e)) from None

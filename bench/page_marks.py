"""What the page benchmarks share: the pages' performance marks read through WebDriver, a home
whose onboarding is done (so the settings page shows its General view), whether a program holds
the single-instance name, and programs started here and driven through WebKitWebDriver's
--target. Every wait is bounded."""

import collections
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from desktop import APP_ID, START_TIMEOUT, WebDriver, free_port, temp_home, wait_until  # noqa: E402

# Made by the settings page when its General view first renders (GeneralTab.tsx).
GENERAL_MARK = "quelvo:general-view-first-render"
# The origin of the program's own pages.
PAGE_ORIGIN = "quelvo://app"

# A performance mark of a page: its start time (ms since the navigation's start), when the
# page's DOMContentLoaded event began (its scripts had run by then), and the navigation's start
# itself (performance.timeOrigin, ms since the epoch).
Mark = collections.namedtuple("Mark", "start dom_content_loaded time_origin")


def read_mark(driver, name, url_prefix):
    """The mark `name` of the page at `url_prefix`, once the page has made it."""
    return Mark(*wait_until(f"the mark {name} in {url_prefix}", lambda: driver.execute(
        "if (!location.href.startsWith(arguments[1])) return null;"
        "const e = performance.getEntriesByName(arguments[0]);"
        "const n = performance.getEntriesByType('navigation')[0];"
        "return e.length && n ? [e[0].startTime, n.domContentLoadedEventStart, "
        "performance.timeOrigin] : null",
        name, url_prefix), timeout=START_TIMEOUT))


def onboarded_home():
    """A temporary home whose settings say the onboarding is done."""
    home = temp_home()
    data = os.path.join(home, "data", APP_ID)
    os.makedirs(data)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"onboarding_completed": True}, f)
    return home


def instance_running():
    """Whether a program still holds the single-instance name on the session bus: a launch
    while it does would only wake the earlier run."""
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        f"string:{APP_ID}"], capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError(f"the session bus did not answer: {r.stderr.strip()}")
    return "boolean true" in r.stdout


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def start_in_group(args, env, **popen):
    """Starts `args` as the leader of a process group (a session) of its own, so that
    `end_group` also ends what it started (the web processes)."""
    return subprocess.Popen(args, env=env, start_new_session=True, **popen)


def end_group(process, grace=20):
    """Ends a program started by `start_in_group`: SIGTERM unless it has ended, SIGKILL after
    `grace` seconds, then SIGKILL to whatever is left of its process group."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=grace)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    # Killed processes take a moment to go; the next measurement should not share the machine
    # (or the pages of the libraries) with them.
    try:
        wait_until("the program's process group to end", lambda: not group_alive(process.pid),
                   timeout=grace)
    except AssertionError:
        pass


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


class AttachedDriver(WebDriver):
    """WebKitWebDriver for a program that it does not start: the program runs with WebKit's
    inspector server at `inspector` (WEBKIT_INSPECTOR_SERVER), and the session, once `attach`
    has made it, drives the view that the program hands to automation."""

    def __init__(self, inspector, env):  # pylint: disable=super-init-not-called
        self._start_driver(env, f"--target={inspector}")

    def attach(self):
        """Makes the session; the driver waits until the program's inspector server answers."""
        self._make_session({"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {}}}})


def launch_to_mark(args, env, mark, url_prefix=PAGE_ORIGIN):
    """Starts `args` with the inspector server on, reads the page's `mark` through an attached
    WebKitWebDriver, and ends the program. Answers (milliseconds from the exec to the mark,
    milliseconds from the exec to the navigation's start): the exec is timed by the wall clock
    just before it, as performance.timeOrigin is. The driver listens before the exec, so its own
    start is not counted."""
    inspector = f"127.0.0.1:{free_port()}"
    driver = AttachedDriver(inspector, env)
    program = None
    try:
        started = time.time() * 1000
        program = start_in_group(args, dict(env, WEBKIT_INSPECTOR_SERVER=inspector),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver.attach()
        m = read_mark(driver, mark, url_prefix)
    finally:
        # A session attached through --target leaves the program running when it ends.
        driver.quit()
        if program is not None:
            end_group(program)
    navigation = m.time_origin - started
    return navigation + m.start, navigation

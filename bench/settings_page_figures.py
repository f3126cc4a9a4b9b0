"""Prints the settings page's start-up figures in the real main window, over 10 launches of the
program: the time from the page's navigation start to the General view's first render at
launch, and, in the same window, the same page loaded again and the same React build rendering
an empty component (served by a loopback server), each loaded again in the web process that runs
its origin. Each time is the page's own performance mark, whose start time counts from the
navigation's start, read through WebDriver. Every wait is bounded.
    settings_page_figures.py <quelvo> <empty page folder>"""

import json
import os
import signal
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from desktop import (START_TIMEOUT, Desktop, LoopbackServer, WebDriver, program_env,  # noqa: E402
                     remove_home, send_body, temp_home, wait_until)

QUELVO, EMPTY_PAGE = sys.argv[1:3]
LAUNCHES = 10
GENERAL_MARK = "quelvo:general-view-first-render"
EMPTY_MARK = "quelvo:empty-view-first-render"


def page_routes(folder):
    """The empty page's files, each under its path in the folder."""
    types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
    routes = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                body = f.read()
            kind = types.get(os.path.splitext(name)[1], "application/octet-stream")
            url = "/" + os.path.relpath(path, folder)
            routes[url] = lambda h, body=body, kind=kind: send_body(h, body, kind)
    return routes


def mark_ms(driver, name, url_prefix):
    """The start time of the page's mark `name`, once the page at `url_prefix` has made it, and
    when its DOMContentLoaded event began (its scripts had run by then)."""
    return wait_until(f"the mark {name} in {url_prefix}", lambda: driver.execute(
        "if (!location.href.startsWith(arguments[1])) return null;"
        "const e = performance.getEntriesByName(arguments[0]);"
        "const n = performance.getEntriesByType('navigation')[0];"
        "return e.length && n ? [e[0].startTime, n.domContentLoadedEventStart] : null",
        name, url_prefix), timeout=START_TIMEOUT)


def navigate(driver, url):
    driver.session_request("POST", "/url", {"url": url}, timeout=START_TIMEOUT)


def program_pid(driver):
    """The program that WebKitWebDriver started for the session."""
    program = os.path.realpath(QUELVO)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == driver.driver.pid and os.readlink(f"/proc/{name}/exe") == program:
                return int(name)
        except (OSError, IndexError, ValueError):
            continue
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def end_program(driver, pid):
    """Ends the session, and the program with it: it ends when WebDriver closes its view; one
    that does not within 20 s is sent SIGTERM."""
    driver.quit()
    if pid is None:
        return
    try:
        wait_until("the program to end with the session", lambda: not alive(pid), timeout=20)
    except AssertionError:
        os.kill(pid, signal.SIGTERM)
        wait_until("the program to end on SIGTERM", lambda: not alive(pid), timeout=20)


def instance_running():
    """Whether a program still holds the single-instance name on the session bus: a launch
    while it does would only wake the earlier run."""
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:dev.quelvo.app"], capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError(f"the session bus did not answer: {r.stderr.strip()}")
    return "boolean true" in r.stdout


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def summary(what, loads):
    marks, loaded = [m for m, _ in loads], [d for _, d in loads]
    print(f"{what}: median {statistics.median(marks):.0f} ms (min {min(marks):.0f}, max "
          f"{max(marks):.0f}); DOMContentLoaded at median {statistics.median(loaded):.0f} ms")
    return statistics.median(marks)


def main():
    desktop = Desktop()
    server = LoopbackServer(page_routes(EMPTY_PAGE))
    cold, warm, empty, fetched = [], [], [], []
    print(f"load average before: {load_average()}")
    try:
        for _ in range(LAUNCHES):
            home = temp_home()
            try:
                data = os.path.join(home, "data", "dev.quelvo.app")
                os.makedirs(data)
                with open(os.path.join(data, "config.json"), "w") as f:
                    json.dump({"onboarding_completed": True}, f)
                driver = WebDriver(desktop, QUELVO, program_env(desktop.env, home))
                pid = program_pid(driver)
                try:
                    page = wait_until("the settings page's address", driver.url,
                                      timeout=START_TIMEOUT)
                    origin = page.split("/index.html")[0]
                    cold.append(mark_ms(driver, GENERAL_MARK, origin))
                    # Loaded again from its own origin, in the web process that runs it.
                    navigate(driver, page)
                    warm.append(mark_ms(driver, GENERAL_MARK, origin))
                    # The first load from another origin starts a web process of its own; the
                    # second runs in it, as the General view's second load does in its own.
                    empty_page = server.base + "/index.html"
                    navigate(driver, empty_page)
                    mark_ms(driver, EMPTY_MARK, server.base)
                    navigate(driver, empty_page)
                    empty.append(mark_ms(driver, EMPTY_MARK, server.base))
                    fetched.append(driver.execute(
                        "return performance.getEntriesByType('resource')"
                        ".filter(e => e.initiatorType === 'script')[0].responseEnd"))
                    print(f"launch {len(cold)}: {cold[-1][0]:.0f} / {warm[-1][0]:.0f} / "
                          f"{empty[-1][0]:.0f} ms", flush=True)
                finally:
                    end_program(driver, pid)
                wait_until("the program to end", lambda: not instance_running(),
                           timeout=START_TIMEOUT)
            finally:
                remove_home(home)
    finally:
        server.close()
        desktop.close()
    print(f"load average after: {load_average()}")
    summary(f"navigation start to the General view's first render, at launch ({LAUNCHES} "
            f"launches)", cold)
    w = summary("the same page loaded again in its web process", warm)
    e = summary("navigation start to the first render of an empty component, same React build, "
                "same window, loaded again in its web process", empty)
    print(f"of that, the empty page's script had arrived from the loopback server at median "
          f"{statistics.median(fetched):.0f} ms")
    print(f"General view against the empty component, both loaded again: ratio {w / e:.2f}")

if __name__ == "__main__":
    main()

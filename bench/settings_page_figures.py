"""Prints the settings page's start-up figures in the real main window, over 10 launches of the
program: the time from the page's navigation start to the General view's first render at
launch, and, in the same window, the same page loaded again and the same React build rendering
an empty component (served by a loopback server), each loaded again in the web process that runs
its origin. Each time is the page's own performance mark, whose start time counts from the
navigation's start, read through WebDriver. Every wait is bounded.
    settings_page_figures.py <quelvo> <empty page folder>"""

import os
import signal
import statistics
import sys

# page_marks puts the end-to-end tests' folder, with desktop.py, on the path.
from page_marks import (GENERAL_MARK, instance_running, load_average, onboarded_home,
                        read_mark)
from desktop import (START_TIMEOUT, Desktop, LoopbackServer, WebDriver, program_env,  # noqa: E402
                     remove_home, send_body, wait_until)

QUELVO, EMPTY_PAGE = sys.argv[1:3]
LAUNCHES = 10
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


def summary(what, loads):
    marks, loaded = [m.start for m in loads], [m.dom_content_loaded for m in loads]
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
            home = onboarded_home()
            try:
                driver = WebDriver(desktop, QUELVO, program_env(desktop.env, home))
                pid = program_pid(driver)
                try:
                    page = wait_until("the settings page's address", driver.url,
                                      timeout=START_TIMEOUT)
                    origin = page.split("/index.html")[0]
                    cold.append(read_mark(driver, GENERAL_MARK, origin))
                    # Loaded again from its own origin, in the web process that runs it.
                    navigate(driver, page)
                    warm.append(read_mark(driver, GENERAL_MARK, origin))
                    # The first load from another origin starts a web process of its own; the
                    # second runs in it, as the General view's second load does in its own.
                    empty_page = server.base + "/index.html"
                    navigate(driver, empty_page)
                    read_mark(driver, EMPTY_MARK, server.base)
                    navigate(driver, empty_page)
                    empty.append(read_mark(driver, EMPTY_MARK, server.base))
                    fetched.append(driver.execute(
                        "return performance.getEntriesByType('resource')"
                        ".filter(e => e.initiatorType === 'script')[0].responseEnd"))
                    print(f"launch {len(cold)}: {cold[-1].start:.0f} / {warm[-1].start:.0f} / "
                          f"{empty[-1].start:.0f} ms", flush=True)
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

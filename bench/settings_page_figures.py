"""Prints the settings page's start-up figures in the real main window, over 10 launches of the
program for each page: the time from the page's navigation start to the General view's first
render at launch, against the same React build rendering an empty component, also at launch and
also through the program's own scheme (the test build serves it from its folder in place of the
embedded pages, QUELVO_PAGE_ASSETS_DIR). The launches of the two pages alternate, so that both
see the same load. Each time is the page's own performance mark, whose start time counts from
the navigation's start, read through an attached WebKitWebDriver. Every wait is bounded.
    settings_page_figures.py <quelvo> <empty page folder>"""

import statistics
import sys

# page_marks puts the end-to-end tests' folder, with desktop.py, on the path.
from page_marks import (GENERAL_MARK, instance_running, launch_to_mark, load_average,
                        onboarded_home)
from desktop import START_TIMEOUT, Desktop, program_env, remove_home, wait_until  # noqa: E402

QUELVO, EMPTY_PAGE = sys.argv[1:3]
LAUNCHES = 10
EMPTY_MARK = "quelvo:empty-view-first-render"
GOAL = 1.5


def launch(env, mark, extra=None):
    """Navigation start to `mark` in ms, at launch, in a fresh onboarded home."""
    home = onboarded_home()
    try:
        to_mark, to_navigation = launch_to_mark([QUELVO, "--automation"],
                                                dict(program_env(env, home), **(extra or {})),
                                                mark)
        return to_mark - to_navigation
    finally:
        wait_until("the program to let go of the single-instance name",
                   lambda: not instance_running(), timeout=START_TIMEOUT)
        remove_home(home)


def main():
    desktop = Desktop()
    general, empty = [], []
    print(f"load average before: {load_average()}")
    try:
        for n in range(1, LAUNCHES + 1):
            general.append(launch(desktop.env, GENERAL_MARK))
            empty.append(launch(desktop.env, EMPTY_MARK, {"QUELVO_PAGE_ASSETS_DIR": EMPTY_PAGE}))
            print(f"launch {n}: General view {general[-1]:.0f} ms, empty component "
                  f"{empty[-1]:.0f} ms", flush=True)
    finally:
        desktop.close()
    print(f"load average after: {load_average()}")
    g, e = statistics.median(general), statistics.median(empty)
    print(f"navigation start to the General view's first render, at launch: median {g:.0f} ms "
          f"(min {min(general):.0f}, max {max(general):.0f})")
    print(f"navigation start to an empty component's first render, same React build, same "
          f"scheme, at launch: median {e:.0f} ms (min {min(empty):.0f}, max {max(empty):.0f})")
    print(f"General view against the empty component: ratio {g / e:.2f} (goal <= {GOAL})")


if __name__ == "__main__":
    main()

"""Prints what one debug event costs in the Debug view's Events list of the real main window,
with few events and with many: the time from the event's dispatch in the page to the end of the
frame that paints it, with 20 events and with 10,000 events dispatched since the last Clear (the
store keeps its newest records), and the time from choosing the Events tab to its first paint in
both cases. 20 events do not fill the list's box, so their new event scrolls nothing; a third side
with 200 events, which do, tells the cost of the smooth scroll to the end from that of the count.
Rounds of the sides alternate in one page, so that all see the same load; the figures are medians. Every wait is bounded.
    debug_events_figures.py <quelvo>"""

import json
import os
import statistics
import sys

# page_marks puts the end-to-end tests' folder, with desktop.py, on the path.
from page_marks import load_average
from desktop import (APP_ID, MAIN_LAYOUT_SHOWN, START_TIMEOUT, Desktop, WebDriver,  # noqa: E402
                     program_env, remove_home, temp_home, wait_until)

QUELVO = sys.argv[1]
ROUNDS = 8
SAMPLES = 15
FEW, FULL, MANY = 20, 200, 10000
GOAL = 1.5

# Runs in the page: fills the list to `count` events after a Clear, then times `samples` single
# events from dispatch to the end of the frame that paints them, and the Events tab's opening.
ROUND = """
const [count, samples] = arguments;
const dispatch = window.__QUELVO_INTERNALS__.dispatch;
const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const button = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
(async () => {
  button("Clear").click();
  for (let i = 0; i < count; i++) dispatch("debug-hotkey-down", { key: "fn", mode: "transcribe" });
  await painted();
  await painted();
  const events = [];
  for (let i = 0; i < samples; i++) {
    const start = performance.now();
    dispatch("debug-recording-stop", { duration_ms: 1500, samples: 24000 });
    await painted();
    events.push(performance.now() - start);
    await painted();
  }
  button("Log file").click();
  await painted();
  const start = performance.now();
  button("Events").click();
  await painted();
  const open = performance.now() - start;
  done({ events, open });
})().catch((e) => done({ error: String(e) }));
"""


def debug_home():
    """A temporary home whose settings say the onboarding is done and the Debug view is listed."""
    home = temp_home()
    data = os.path.join(home, "data", APP_ID)
    os.makedirs(data)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"onboarding_completed": True, "debug_tab_enabled": True}, f)
    return home


def main():
    desktop = Desktop()
    home = debug_home()
    driver = None
    figures = {n: {"events": [], "open": []} for n in (FEW, FULL, MANY)}
    print(f"load average before: {load_average()}")
    try:
        driver = WebDriver(desktop, QUELVO, program_env(desktop.env, home))
        wait_until("the main layout to render", lambda: driver.execute(MAIN_LAYOUT_SHOWN),
                   timeout=START_TIMEOUT)
        driver.session_request("POST", "/timeouts", {"script": int(START_TIMEOUT * 1000)})
        # The Debug entry joins the sidebar once its setting has been read.
        wait_until("the Debug entry", lambda: driver.execute(
            "const b = [...document.querySelectorAll('.nav-entry')]"
            ".find((e) => e.textContent === 'Debug'); if (b) b.click(); return !!b"),
            timeout=START_TIMEOUT)
        wait_until("the Debug view", lambda: driver.execute(
            "return !!document.querySelector('[data-testid=debug-events]')"), timeout=START_TIMEOUT)
        for n in range(1, ROUNDS + 1):
            for count in (FEW, FULL, MANY):
                got = driver.execute_async(ROUND, count, SAMPLES)
                if "error" in got:
                    raise AssertionError(f"the page's round failed: {got['error']}")
                figures[count]["events"] += got["events"]
                figures[count]["open"].append(got["open"])
            print(f"round {n}: one event {statistics.median(figures[FEW]['events'][-SAMPLES:]):.1f} ms "
                  f"with {FEW}, {statistics.median(figures[FULL]['events'][-SAMPLES:]):.1f} ms with "
                  f"{FULL}, {statistics.median(figures[MANY]['events'][-SAMPLES:]):.1f} ms with "
                  f"{MANY}", flush=True)
    finally:
        if driver is not None:
            driver.quit()
        desktop.close()
        remove_home(home)
    print(f"load average after: {load_average()}")
    for count in (FEW, FULL, MANY):
        e, o = figures[count]["events"], figures[count]["open"]
        print(f"{count} events: one event's dispatch to paint median {statistics.median(e):.1f} ms "
              f"(min {min(e):.1f}, max {max(e):.1f}); opening the Events tab median "
              f"{statistics.median(o):.1f} ms")
    many = statistics.median(figures[MANY]["events"])
    for count in (FEW, FULL):
        ratio = many / statistics.median(figures[count]["events"])
        print(f"one event at {MANY} events against at {count}: ratio {ratio:.2f} (goal <= {GOAL})")


if __name__ == "__main__":
    main()

"""Runs the shell's benchmarks on a throw-away desktop and prints their figures: page round
trips; launch to the main page's first render, against the same page in a bare WebKitGTK view;
and memory against a bare view.

Launch to first render: the program (with --automation) and the bare view (shell_bench
bare-automation, the same embedded pages over the same scheme) are started here in turn, each
exec timed by the wall clock just before it, with WebKit's inspector server on; a WebKitWebDriver
attached to it reads the settings page's own mark of the General view's first render. The mark's
time since the navigation's start, plus that start (performance.timeOrigin), is when the view
first rendered.

Memory: the proportional set size of shell_bench's process tree with the program's three windows
against one bare view, alternating, with the private memory beside it. Every wait is bounded,
and every program started here ends with its process group, on a timeout too.
    shell_figures.py <bin folder>"""

import os
import statistics
import subprocess
import sys

# page_marks puts the end-to-end tests' folder, with desktop.py, on the path.
from page_marks import (GENERAL_MARK, end_group, instance_running, launch_to_mark,
                        load_average, onboarded_home, start_in_group)
from desktop import START_TIMEOUT, Desktop, program_env, remove_home, wait_until  # noqa: E402

BIN = sys.argv[1]
LAUNCHES = 10
MEMORY_RUNS = 3
# The bound on one shell_bench run (300 invokes and 300 emits after the pages' start).
LIMIT = 120


def figures(mode, env):
    """The "name value" lines that `shell_bench mode` prints."""
    p = start_in_group([os.path.join(BIN, "shell_bench"), mode], env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        sys.exit(f"shell_bench {mode} gave no figures within {LIMIT} s")
    finally:
        end_group(p)
    if p.returncode != 0:
        sys.exit(f"shell_bench {mode} failed: {err.strip()[-500:]}")
    return {k: float(v) for k, v in (line.split() for line in out.splitlines() if " " in line)}


def launch(args, env):
    """One launch in a home of its own: (exec to the General view's first render, exec to the
    navigation's start), in ms. The next launch starts once this program has let go of the
    single-instance name."""
    home = onboarded_home()
    try:
        return launch_to_mark(args, program_env(env, home), GENERAL_MARK)
    finally:
        wait_until("the program to let go of the single-instance name",
                   lambda: not instance_running(), timeout=START_TIMEOUT)
        remove_home(home)


def main():
    desktop = Desktop()
    home = onboarded_home()
    try:
        env = program_env(desktop.env, home)
        rpc = figures("rpc", env)
        print(f"invoke round trip of a trivial own command: median "
              f"{rpc['invoke_median_ms']:.3f} ms")
        print(f"emit reaching a page listener (with the listener's one-way answer): "
              f"median {rpc['emit_median_ms']:.3f} ms")

        print(f"load average before the launches: {load_average()}", flush=True)
        program, bare = [], []
        for i in range(LAUNCHES):  # alternating, so both see the same machine load
            program.append(launch([os.path.join(BIN, "quelvo"), "--automation"], desktop.env))
            bare.append(launch([os.path.join(BIN, "shell_bench"), "bare-automation"],
                               desktop.env))
            print(f"launch {i + 1}: program {program[-1][0]:.0f} ms, bare view "
                  f"{bare[-1][0]:.0f} ms", flush=True)
        print(f"load average after the launches: {load_average()}")
        p, b = (statistics.median(r for r, _ in runs) for runs in (program, bare))
        pn, bn = (statistics.median(n for _, n in runs) for runs in (program, bare))
        print(f"launch (exec) to the main page's first render (the General view's mark), medians "
              f"of {LAUNCHES} alternating launches: program {p:.0f} ms (navigation start at "
              f"{pn:.0f} ms), bare WebKitGTK view {b:.0f} ms (navigation start at {bn:.0f} ms); "
              f"ratio {p / b:.2f}")

        # A process's proportional set size shares the library pages with every other process
        # that maps them (other WebKit programs on the machine), so the two sides alternate.
        three, one = [], []
        for _ in range(MEMORY_RUNS):
            three.append(figures("memory", env))
            one.append(figures("bare", env))
        t, o = ({k: statistics.median(r[k] for r in runs) for k in runs[0]}
                for runs in (three, one))
        print(f"proportional set size (medians of {MEMORY_RUNS} alternating runs) with the three "
              f"windows: {t['pss_kb'] / 1024:.1f} MiB over {t['processes']:.0f} processes; one "
              f"bare view: {o['pss_kb'] / 1024:.1f} MiB over {o['processes']:.0f} processes; "
              f"ratio {t['pss_kb'] / o['pss_kb']:.2f}")
        print(f"of that, private memory (mapped by no other process): three windows "
              f"{t['private_kb'] / 1024:.1f} MiB, one bare view {o['private_kb'] / 1024:.1f} MiB; "
              f"ratio {t['private_kb'] / o['private_kb']:.2f}")
    finally:
        desktop.close()
        remove_home(home)


if __name__ == "__main__":
    main()

"""Runs the shell's benchmarks and prints their figures: page round trips, launch to the main
page's first render against a bare view, and memory against a bare view. Every wait is bounded."""

import os
import signal
import statistics
import subprocess
import sys
import time

BIN = sys.argv[1]
LIMIT = 60


def figures(mode):
    r = subprocess.run([os.path.join(BIN, "shell_bench"), mode], capture_output=True, text=True,
                       timeout=LIMIT)
    if r.returncode != 0:
        sys.exit(f"shell_bench {mode} failed: {r.stderr.strip()[-500:]}")
    return {k: float(v) for k, v in (line.split() for line in r.stdout.splitlines() if " " in line)}


def time_to_line(args, marker, env):
    """Seconds from exec until `marker` appears in the program's output, then ends it."""
    start = time.monotonic()
    p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = start + LIMIT
        for line in p.stdout:
            if marker in line:
                return time.monotonic() - start
            if time.monotonic() > deadline:
                break
        sys.exit(f"{args[0]} never printed {marker!r} within {LIMIT} s")
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


rpc = figures("rpc")
print(f"invoke round trip of a trivial own command: median {rpc['invoke_median_ms']:.3f} ms")
print(f"emit reaching a page listener (with the listener's one-way answer): "
      f"median {rpc['emit_median_ms']:.3f} ms")

env = dict(os.environ, QUELVO_LOG="quelvo_app_lib::shell=debug")
program, bare = [], []
for _ in range(5):  # alternating, so both see the same machine load
    program.append(time_to_line([os.path.join(BIN, "quelvo")], 'Window "main" loaded its page', env))
    bare.append(time_to_line([os.path.join(BIN, "shell_bench"), "bare-startup"], "loaded", env))
p, b = statistics.median(program), statistics.median(bare)
print(f"launch to the main page loaded: program {p * 1000:.0f} ms, bare WebKitGTK view "
      f"{b * 1000:.0f} ms (medians of 5); ratio {p / b:.2f}")

three = figures("memory")["pss_kb"]
one = figures("bare")["pss_kb"]
print(f"proportional set size with the three windows: {three / 1024:.1f} MiB; one bare view: "
      f"{one / 1024:.1f} MiB; ratio {three / one:.2f}")

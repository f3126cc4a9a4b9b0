#!/usr/bin/env bash
# The status pill's show after a real fn key press through XTest: the first press of a fresh run
# against the later presses of the same run, without and with a compositing manager, on a
# throw-away Xvfb with openbox and a session bus (bench/first_press_figures.py says how).
# QUELVO_BENCH_FIRST_PRESS_RUNS (default 6) fresh runs of QUELVO_BENCH_FIRST_PRESS_PRESSES
# (default 5) presses each.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$BUILD/bin/shell_bench" ]; then
  echo "the program's Linux backend is not built (GTK 3 and WebKitGTK 4.1 were missing at build time)"
  exit 0
fi
exec dbus-run-session -- python3 "$ROOT/bench/first_press_figures.py" "$BUILD/bin/quelvo" "$BUILD/tests/fixtures/speech"

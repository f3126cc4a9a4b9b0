#!/usr/bin/env bash
# The Debug view's Events list in the real main window, on a throw-away Xvfb with openbox and a
# session bus: one event's dispatch and paint with 20 events in the list against the same with
# 10,000 events dispatched (bench/debug_events_figures.py says how).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
exec dbus-run-session -- python3 "$ROOT/bench/debug_events_figures.py" "$BUILD/bin/quelvo"

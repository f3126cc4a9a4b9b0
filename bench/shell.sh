#!/usr/bin/env bash
# The GTK shell against a bare WebKitGTK view, measured in one run on a throw-away Xvfb with
# openbox and a session bus (bench/shell_figures.py says how).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$BUILD/bin/shell_bench" ]; then
  echo "shell_bench is not built (GTK 3 and WebKitGTK 4.1 were missing at build time)"
  exit 0
fi
exec dbus-run-session -- python3 "$ROOT/bench/shell_figures.py" "$BUILD/bin"

#!/usr/bin/env bash
# The insertion into another program's GtkEntry and the 3 MB clipboard save and restore, on a
# throw-away Xvfb with openbox and a session bus (the accessibility bus starts inside it).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$BUILD/bin/desktop_bench" ]; then
  echo "desktop_bench is not built (GTK 3, WebKitGTK 4.1 or xclip were missing at build time)"
  exit 0
fi
exec dbus-run-session -- python3 "$ROOT/tests/e2e/with_desktop.py" "$BUILD/bin/desktop_bench"

#!/usr/bin/env bash
# The settings page's start-up in the real main window, on a throw-away Xvfb with openbox and a
# session bus: from the page's navigation start to the General view's first render at launch,
# against the same React build rendering an empty component (built here, into the build folder),
# also at launch and also served through the program's own scheme, beside the same overlay pages.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
EMPTY=$BUILD/bench/empty-page
"$ROOT/frontend/node_modules/.bin/vite" build --config "$ROOT/frontend/bench/empty-page/vite.config.ts" \
  --outDir "$EMPTY" --logLevel error
# The empty side differs only in its settings page: its overlay windows load the program's own
# overlay pages, as on the General side.
for page in overlay.html result-overlay.html; do
  if [ ! -f "$BUILD/dist/$page" ]; then
    echo "found no $page in $BUILD/dist: build the program first" >&2
    exit 1
  fi
  cp "$BUILD/dist/$page" "$EMPTY/$page"
done
exec dbus-run-session -- python3 "$ROOT/bench/settings_page_figures.py" "$BUILD/bin/quelvo" "$EMPTY"

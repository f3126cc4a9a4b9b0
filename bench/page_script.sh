#!/usr/bin/env bash
# The settings page's scripts as the build embeds them (minified): the script that the page loads
# first, and all of its scripts together (the analytics client is a module of its own, loaded
# after the first render). The total must stay at most 488,250 bytes.
set -euo pipefail
DIST=${BUILD:-build}/dist
LIMIT=488250
shopt -s nullglob
scripts=("$DIST"/assets/*.js)
if [ ${#scripts[@]} -eq 0 ]; then
  echo "found no page script in $DIST/assets: build the program first" >&2
  exit 1
fi
entry=$(grep -o 'src="/assets/[^"]*\.js"' "$DIST/index.html" | head -1 | sed 's|src="/||; s|"$||')
if [ -z "$entry" ] || [ ! -f "$DIST/$entry" ]; then
  echo "index.html in $DIST names no script of assets/" >&2
  exit 1
fi
total=0
for s in "${scripts[@]}"; do total=$((total + $(stat -c %s "$s"))); done
echo "page script loaded first ($entry), minified: $(stat -c %s "$DIST/$entry") bytes"
echo "all ${#scripts[@]} page scripts, minified: $total bytes (goal <= $LIMIT)"
[ "$total" -le "$LIMIT" ]

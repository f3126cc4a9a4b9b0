#!/usr/bin/env bash
# The settings page's script as the build embeds it (minified, analytics included): its size in
# bytes, which must stay at most 488,250.
set -euo pipefail
DIST=${BUILD:-build}/dist/assets
LIMIT=488250
shopt -s nullglob
scripts=("$DIST"/*.js)
if [ ${#scripts[@]} -ne 1 ]; then
  echo "expected one page script in $DIST, found ${#scripts[@]}: build the program first" >&2
  exit 1
fi
bytes=$(stat -c %s "${scripts[0]}")
echo "page script, minified: $bytes bytes (goal <= $LIMIT)"
[ "$bytes" -le "$LIMIT" ]

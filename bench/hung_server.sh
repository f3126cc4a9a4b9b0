#!/usr/bin/env bash
# How long the LLM server controller takes to find a hung server (llama.cpp's real llama-server
# with a tiny model, stopped at a random moment of the probe cycle), against the goal of 5 s.
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The controller's clean-up of orphaned servers ends every stale llama-server of the user with the
# same path, also another run's; in a PID namespace of its own it sees only its own.
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "hung_server: a PID namespace cannot be made here (unshare --pid --fork --mount-proc)" >&2
  exit 1
fi
unshare --pid --fork --mount-proc --kill-child "$BUILD/bin/hung_server_bench" \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
/usr/bin/python3 - "$out" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
goal = 5.0
print(f"hung server found after {b['median_s']:.2f} s (median of {b['rounds']:.0f} stops; "
      f"{b['min_s']:.2f}-{b['max_s']:.2f} s): {b['median_s'] / goal:.2f} of the goal "
      f"({goal:.0f} s), the slowest {b['max_s'] / goal:.2f}")
PY

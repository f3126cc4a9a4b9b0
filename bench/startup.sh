#!/usr/bin/env bash
# Start-up to the run loop (headless, virtual backend) against a trivial program: both measured
# in alternating rounds of one run and compared by their medians (goal: at most 3 times).
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The benchmark bounds each of its waits; this bounds the whole run as well.
if ! timeout --kill-after=10 300 "$BUILD/bin/startup_bench" --benchmark_format=json \
    --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1; then
  echo "startup_bench failed or did not finish within 300 s" >&2
  exit 1
fi
/usr/bin/python3 - "$out" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit(f"startup_bench: {b.get('error_message')}")
print(f"start-up to run loop: median {b['quelvo_median_ms']:.2f} ms; trivial program: median "
      f"{b['trivial_median_ms']:.2f} ms (alternating rounds); ratio {b['ratio']:.1f} (goal <= 3)")
print(f"idle resident memory of the main process: {b['idle_rss_kib'] / 1024:.1f} MiB")
PY

#!/usr/bin/env bash
# Start-up to the run loop against a trivial program, measured in one run.
set -euo pipefail
out=$(mktemp)
"$BUILD/bin/startup_bench" --benchmark_format=json > "$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
q, t = runs["BM_QuelvoStartupToRunLoop"], runs["BM_TrivialProgram"]
print(f"start-up to run loop: {q['real_time']:.2f} ms; trivial program: {t['real_time']:.2f} ms; "
      f"ratio {q['real_time'] / t['real_time']:.1f}")
print(f"idle resident memory of the main process: {q['idle_rss_kib'] / 1024:.1f} MiB")
PY
rm -f "$out"

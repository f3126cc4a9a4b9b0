#!/usr/bin/env bash
# The log view's refresh, get_log_entries(1000), with a 50 MB log against a log of just those
# 1000 lines: medians of 15 repetitions, the two interleaved at random; the 50 MB log may cost at
# most 1.5 times the log of just the lines asked for.
set -euo pipefail
BIN=${BUILD:-build}/bin
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! timeout 300 "$BIN/log_tail_bench" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1; then
  echo "log_tail_bench failed or did not finish within 300 s" >&2
  exit 1
fi
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def stat(mb, what):
    return runs[f"BM_LogEntries1000/megabytes:{mb}/repeats:15_{what}"]["real_time"]
just, fifty = stat(0, "median"), stat(50, "median")
for mb, name in ((0, "a log of just those 1000 lines"), (50, "a 50 MB log")):
    print(f"get_log_entries(1000), {name}: median {stat(mb, 'median'):8.1f} us "
          f"(spread {stat(mb, 'stddev'):.1f} us)")
ratio = fifty / just
print(f"50 MB log / log of just those lines: {ratio:.2f} (goal <= 1.5)")
sys.exit(0 if ratio <= 1.5 else 1)
PY

#!/usr/bin/env bash
# The log view's refresh, get_log_entries(1000), with a 1 MB and a 50 MB log: medians of 15
# repetitions, the two sizes interleaved at random; the 50 MB log may cost at most 1.5 times the
# 1 MB one.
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
one, fifty = stat(1, "median"), stat(50, "median")
for mb in (1, 50):
    print(f"get_log_entries(1000), {mb:>2} MB log: median {stat(mb, 'median'):8.1f} us "
          f"(spread {stat(mb, 'stddev'):.1f} us)")
ratio = fifty / one
print(f"50 MB / 1 MB: {ratio:.2f} (goal <= 1.5)")
sys.exit(0 if ratio <= 1.5 else 1)
PY

#!/usr/bin/env bash
# The cleaning of large model answers, 1 MB and 10 MB per shape, and the growth from one to the
# other (10 means linear).
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$BUILD/bin/output_cleaning_bench" --benchmark_format=json --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null 2>&1
/usr/bin/python3 - "$out" <<'PY'
import json, re, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
names = {0: "one paragraph repeated", 1: "distinct paragraphs", 2: "parts of a long paragraph",
         3: "no paragraph breaks", 4: "CJK and think sections", 5: "prefixes of a long paragraph"}
times = {}
for b in runs:
    m = re.search(r"shape:(\d+)/bytes:(\d+)", b["name"])
    times[(int(m[1]), int(m[2]))] = b["real_time"]
for shape, name in names.items():
    one, ten = times[(shape, 1000000)], times[(shape, 10000000)]
    print(f"{name:32s} 1 MB {one:9.1f} ms   10 MB {ten:9.1f} ms   growth x{ten / one:5.1f}")
PY

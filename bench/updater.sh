#!/usr/bin/env bash
# The update package's listing: 2,000 links with targets of 1,000 bytes against the same with
# 250 bytes, timed in pairs; a check that follows the listing's size stays at or below 4 times.
set -euo pipefail
BUILD=${BUILD:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# A check that went quadratic again would take minutes here; give up after 300 s with a message.
if ! timeout 300 "$BUILD/bin/updater_bench" --benchmark_format=json --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null 2>&1; then
  echo "updater_bench failed or did not finish within 300 s" >&2
  exit 1
fi
/usr/bin/python3 - "$out" <<'PY'
import json, sys
r = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
b = r["BM_ListLongTargetsAgainstQuarterLength"]
if b.get("error_occurred"):
    print(f"list_package: error {b.get('error_message')}")
    sys.exit(1)
print(f"list_package, 2,000 links: 1,000-byte targets {b['a_ms']:.2f} ms, 250-byte targets "
      f"{b['b_ms']:.2f} ms, ratio {b['ratio']:.2f} (middle half {b['ratio_q1']:.2f}-"
      f"{b['ratio_q3']:.2f}, all {b['ratio_min']:.2f}-{b['ratio_max']:.2f}, "
      f"{b['pairs']:.0f} pairs; goal <= 4)")
sys.exit(0 if b["ratio"] <= 4 else 1)
PY

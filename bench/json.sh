#!/usr/bin/env bash
# Parses a 1 MB and a 10 MB JSON object with many keys (median of 3 runs); the 10 MB object must
# parse in under 1 s.
set -euo pipefail
BIN=${BUILD:-build}/bin
# A parser that went quadratic again would take minutes here; give up after 60 s with a message.
if ! out=$(timeout 60 "$BIN/json_bench" --benchmark_format=json 2>/dev/null); then
  echo "json_bench did not finish within 60 s: parsing a wide JSON object is far too slow" >&2
  exit 1
fi
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.loads(sys.argv[1])["benchmarks"]}
failed = False
for kind, label in (("Strict", "strict"), ("Collecting", "collecting duplicates")):
    for mb in (1, 10):
        b = runs[f"BM_Parse{kind}WideObject/{mb}/repeats:3_median"]
        if b.get("error_occurred"):
            print(f"parse {label}, {mb} MB object: error {b.get('error_message')}")
            failed = True
            continue
        ms = b["real_time"]
        goal = " (goal < 1000 ms)" if mb == 10 else ""
        print(f"parse {label}, {mb:>2} MB object: {ms:8.1f} ms{goal}")
        if mb == 10 and ms >= 1000:
            failed = True
sys.exit(1 if failed else 0)
PY

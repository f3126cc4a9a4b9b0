#!/usr/bin/env bash
# The pipeline's own time from the hotkey release to the text handed to insertion (decode time
# subtracted; goal: median under 5 ms on a 10 s recording), and the insertion's own time beside
# its fixed 200 ms wait (which still holds the 3 x 8 ms key-event gaps).
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$BUILD/bin/pipeline_bench" --benchmark_format=json --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null 2>&1
/usr/bin/python3 - "$out" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
def values(name, key="real_time"):
    return [b[key] for b in runs if b["name"].startswith(name)]
overhead = values("BM_ReleaseToInsertion")
decode = values("BM_ReleaseToInsertion", "decode_ms")
insert = values("BM_InsertionBesideItsWait")
print(f"release -> insertion, decode subtracted: median {statistics.median(overhead):.2f} ms "
      f"(min {min(overhead):.2f}, max {max(overhead):.2f}; goal < 5 ms); decode median "
      f"{statistics.median(decode):.1f} ms")
print(f"insertion beside its 200 ms wait: median {statistics.median(insert):.2f} ms "
      f"(of which 24 ms are the key-event gaps: {statistics.median(insert) - 24:.2f} ms of work)")
PY

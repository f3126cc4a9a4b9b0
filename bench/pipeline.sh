#!/usr/bin/env bash
# The pipeline's own time from the hotkey release to the text handed to insertion, without the
# decode: the sum of release -> decode start and decode end -> insertion start, both stamped by
# the pipeline itself (goal: median under 5 ms on a 10 s recording). And the insertion's own time
# beside its fixed waits (the 200 ms settle wait and the 3 x 8 ms key-event gaps), which the
# clock's stopwatch leaves out. And the recording's hand-over from the release to the decode's
# start with 10 s and 180 s of audio.
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout 600 "$BUILD/bin/pipeline_bench" --benchmark_format=json --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null 2>&1
/usr/bin/python3 - "$out" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
errors = sorted({b.get("error_message", "") for b in runs if b.get("error_occurred")})
if errors:
    sys.exit("pipeline_bench: " + "; ".join(errors))
def values(name, key="real_time"):
    return [b[key] for b in runs if b["name"].startswith(name)]
overhead = values("BM_ReleaseToInsertion")
before = values("BM_ReleaseToInsertion", "release_to_decode_ms")
after = values("BM_ReleaseToInsertion", "decode_to_insertion_ms")
decode = values("BM_ReleaseToInsertion", "decode_ms")
insert = values("BM_InsertionBesideItsWaits")
med = statistics.median
print(f"release -> insertion without the decode: median {med(overhead):.2f} ms "
      f"(min {min(overhead):.2f}, max {max(overhead):.2f}; goal < 5 ms): release -> decode "
      f"median {med(before):.2f} ms, decode -> insertion median {med(after):.2f} ms; decode "
      f"median {med(decode):.1f} ms")
for secs in (10, 180):
    handover = values(f"BM_ReleaseToDecodeStart/{secs}/")
    print(f"release -> decode start, {secs} s of audio at 48 kHz: median {med(handover):.2f} ms "
          f"(min {min(handover):.2f}, max {max(handover):.2f})")
print(f"insertion beside its fixed waits: median {med(insert):.2f} ms "
      f"(min {min(insert):.2f}, max {max(insert):.2f})")
PY

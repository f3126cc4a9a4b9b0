#!/usr/bin/env bash
# The LLM benchmarks against the real llama-server with a tiny model, and their ratios:
# polish_text against a direct POST of the same body to the same server, in pairs (goal: at most
# 1.05), and start-to-ready through the program against the server's own time to a 200 from
# /health.
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The controller's clean-up of orphaned servers ends every stale llama-server of the user with the
# same path, also another run's. In a PID namespace of its own (with its own /proc) it sees only
# the processes it started itself; ended from outside (the time limit), it takes them all along.
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "llm: a PID namespace cannot be made here (unshare --pid --fork --mount-proc); without one" \
    "the clean-up of orphaned servers would end other runs' llama-servers" >&2
  exit 1
fi
# The controller logs every request; the log goes to the null device so it is not what we time.
unshare --pid --fork --mount-proc --kill-child "$BUILD/bin/llm_bench" --benchmark_format=json \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
/usr/bin/python3 - "$out" <<'PY'
import json, sys
import statistics
runs = json.load(open(sys.argv[1]))["benchmarks"]
for b in runs:
    print(f"{b['name']:48s} {b['real_time']:12.1f} {b['time_unit']}")
def median(prefix):
    return statistics.median(b["real_time"] for b in runs if b["name"].startswith(prefix))
pair = next(b for b in runs if b["name"].startswith("BM_PolishAgainstDirectPost"))
ratio = pair["polish_ms"] / pair["direct_ms"]
print(f"polish_text {pair['polish_ms']:.1f} ms, direct POST {pair['direct_ms']:.1f} ms (medians "
      f"of {pair['pairs']:.0f} pairs): ratio {ratio:.3f} (goal <= 1.05)")
scan, ps = median("BM_OrphanScan"), median("BM_PsListing")
print(f"orphan scan from /proc: {scan:.2f} ms; /bin/ps listing: {ps:.2f} ms")
program, own = median("BM_StartToReady"), median("BM_ServerOwnReady")
print(f"start to ready through the program: {program:.0f} ms; the server's own time to a 200 "
      f"from /health: {own:.0f} ms (the program probes every 500 ms)")
PY

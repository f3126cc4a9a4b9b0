#!/usr/bin/env bash
# Resident memory over a long session: 300 whole dictations on the virtual desktop (recordings of
# 1 to 30 s, the synthetic speech model), the figure after 10, 100 and 300. Goal: from 100 to 300
# dictations it grows by less than 10 %. Beside it the same run with glibc's default heap (an
# arena per thread, no limit), which the program's start-up no longer uses.
# The recognizer runs on a Whisper-layout model of QUELVO_BENCH_MODEL_MB (100 by default) made
# here from the test fixture's generator, so the decode allocates as a speech model's does; 0
# runs the tiny synthetic SenseVoice model instead.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
COUNTS=${QUELVO_BENCH_MEMORY_COUNTS:-10 100 300}
MODEL_MB=${QUELVO_BENCH_MODEL_MB:-100}
work=$(mktemp -d "$BUILD/memory-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "$MODEL_MB" != 0 ]; then
  timeout 600 /usr/bin/python3 -B "$ROOT/tests/fixtures/speech/make_whisper.py" \
    --weights-mb="$MODEL_MB" "$work/whisper" >/dev/null
  export QUELVO_BENCH_WHISPER_DIR="$work/whisper"
  echo "speech model: Whisper layout, $(du -cb "$work/whisper"/* | tail -1 | cut -f1 | \
    awk '{printf "%.0f", $1 / 1e6}') MB"
else
  echo "speech model: the synthetic SenseVoice fixture"
fi
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before: $(load)"
# shellcheck disable=SC2086
program=$(timeout 420 "$BUILD/bin/memory_bench" $COUNTS)
# shellcheck disable=SC2086
raw=$(timeout 420 "$BUILD/bin/memory_bench" --raw-heap $COUNTS)
echo "load average after: $(load)"
/usr/bin/python3 - "$program" "$raw" <<'PY'
import sys
def figures(text):
    return [tuple(int(v) for v in line.split()) for line in text.splitlines() if line.strip()]
program, raw = figures(sys.argv[1]), figures(sys.argv[2])
for name, runs in (("program's heap", program), ("glibc's default heap", raw)):
    cells = ", ".join(f"{n}: {kb / 1024:.0f} MiB" for n, kb in runs)
    steps = ", ".join(f"{a[0]} -> {b[0]} x{b[1] / a[1]:.2f}" for a, b in zip(runs, runs[1:]))
    print(f"resident memory after dictations ({name}): {cells}; growth {steps}")
last, before = program[-1], program[-2]
growth = last[1] / before[1]
print(f"growth from {before[0]} to {last[0]} dictations: {(growth - 1) * 100:.1f} % "
      f"(goal < 10 %); against the default heap after {last[0]}: ratio "
      f"{last[1] / raw[-1][1]:.2f}")
PY

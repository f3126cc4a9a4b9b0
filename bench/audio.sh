#!/usr/bin/env bash
# Runs the audio benchmarks and prints the ratios measured in this run.
set -euo pipefail
BIN=${BUILD:-build}/bin
out=$("$BIN/audio_bench" --benchmark_format=json 2>/dev/null)
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b["real_time"] for b in json.loads(sys.argv[1])["benchmarks"]}
print(f"resample 180 s (mono at 48 kHz) {runs['BM_ResampleToSixteenKilohertz']:.1f} ms")
print(f"the same from the chunks        {runs['BM_ResampleFromChunks']:.1f} ms (ratio "
      f"{runs['BM_ResampleFromChunks'] / runs['BM_ResampleToSixteenKilohertz']:.2f})")
print(f"mix stereo + resample 180 s     {runs['BM_MixAndResample']:.1f} ms")
print(f"plain sum pass, same samples    {runs['BM_PlainSumPass']:.1f} ms")
print(f"ratio mix+resample / sum pass   {runs['BM_MixAndResample'] / runs['BM_PlainSumPass']:.2f} (goal <= 3)")
print(f"callback block (512 frames)     {runs['BM_CallbackBlock']:.0f} ns")
print(f"copy of the block               {runs['BM_CopyBlock']:.0f} ns")
print(f"ratio callback / copy           {runs['BM_CallbackBlock'] / runs['BM_CopyBlock']:.1f}")
PY
out=$("$BIN/key_to_audio_bench" --benchmark_filter=BM_KeyToFirstBlock --benchmark_format=json 2>/dev/null)
python3 - "$out" <<'PY'
import json, sys
b = json.loads(sys.argv[1])["benchmarks"][0]
print(f"key event to first block        {b['real_time']:.0f} us (goal < 5000 us)")
PY
# The X11 listener on a throw-away desktop: from the XTest press to the first block.
here=$(cd "$(dirname "$0")" && pwd)
out=$(dbus-run-session -- python3 "$here/../tests/e2e/with_desktop.py" "$BIN/key_to_audio_bench" \
        --benchmark_filter=BM_XTestKeyToFirstBlock --benchmark_format=json 2>/dev/null)
python3 - "$out" <<'PY'
import json, sys
b = json.loads(sys.argv[1])["benchmarks"][0]
print(f"XTest key press to first block  median {b['median_us']:.0f} us, mean {b['real_time']:.0f} us (goal: median < 5000 us)")
PY

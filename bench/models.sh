#!/usr/bin/env bash
# Runs the model and recognizer benchmarks and prints the ratios they exist for, each from pairs
# timed alternately, with its spread and the machine's load. The recognizer
# runs on a Whisper-layout model of a speech model's size (QUELVO_BENCH_MODEL_MB, 300 by default),
# made here from the test fixture's generator and removed afterwards: on a model of a few KB the
# fixed costs of a call would be all there is to measure.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
MODEL_MB=${QUELVO_BENCH_MODEL_MB:-300}
work=$(mktemp -d "$BUILD/models-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
timeout 600 /usr/bin/python3 -B "$ROOT/tests/fixtures/speech/make_whisper.py" --weights-mb="$MODEL_MB" \
  "$work/whisper"
model_bytes=$(du -cb "$work/whisper"/* | tail -1 | cut -f1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
QUELVO_BENCH_WHISPER_DIR="$work/whisper" "$BUILD/bin/models_bench" \
  --benchmark_format=json --benchmark_out="$work/out.json" --benchmark_out_format=json \
  >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
/usr/bin/python3 - "$work/out.json" "$model_bytes" "$load_before" "$load_after" <<'PY'
import json, sys
# Each comparison ran as pairs, which side first alternating; its figures are medians, and the
# spread is that of the per-pair ratios: the middle half, then the whole range.
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(f"speech model: {int(sys.argv[2]) / 1e6:.0f} MB; load average before {sys.argv[3]}, after {sys.argv[4]}")
def pair(name, label, a, b, goal, invert=False):
    r = runs[name]
    f = (lambda x: 1 / x) if invert else (lambda x: x)
    lo, hi = sorted((f(r["ratio_q1"]), f(r["ratio_q3"])))
    mn, mx = sorted((f(r["ratio_min"]), f(r["ratio_max"])))
    print(f"{label}: {a} {r['a_ms']:.3f} ms, {b} {r['b_ms']:.3f} ms, ratio {f(r['ratio']):.3f} "
          f"(middle half {lo:.3f}-{hi:.3f}, all {mn:.3f}-{mx:.3f}, {r['pairs']:.0f} pairs; goal {goal})")
pair("BM_TranscribePair", "transcribe", "manager", "direct", "<= 1.02")
pair("BM_LoadPair", "load_model", "manager", "direct", "<= 1.05")
pair("BM_DownloadPair", "download 200 MB, throughput", "manager", "curl", ">= 0.9", invert=True)
pair("BM_ListModelsThousandAgainstHundred", "model list and its JSON answer x4, catalogue",
     "1,000 entries", "100 entries", "near 10")
pair("BM_ListModelsThousandFoldersAgainstHundred",
     "model list and its JSON answer x4, built-in catalogue and local folders", "1,000 folders",
     "100 folders", "near 10")
PY

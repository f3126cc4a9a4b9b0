#!/usr/bin/env bash
# Runs the model and recognizer benchmarks and prints the ratios they exist for. The recognizer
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
QUELVO_BENCH_WHISPER_DIR="$work/whisper" "$BUILD/bin/models_bench" \
  --benchmark_enable_random_interleaving=true --benchmark_format=json \
  --benchmark_out="$work/out.json" --benchmark_out_format=json >/dev/null 2>"$work/err" ||
  { cat "$work/err" >&2; exit 1; }
/usr/bin/python3 - "$work/out.json" "$model_bytes" <<'PY'
import json, sys
# Repeated benchmarks are compared by their medians.
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["name"].split("/")[0]
    if b.get("aggregate_name") in (None, "", "median"):
        runs[name.removesuffix("_median")] = b
t = lambda n: runs[n]["real_time"]
print(f"speech model: {int(sys.argv[2]) / 1e6:.0f} MB")
print(f"transcribe: manager {t('BM_TranscribeManager'):.3f} ms, direct {t('BM_TranscribeDirect'):.3f} ms, "
      f"ratio {t('BM_TranscribeManager') / t('BM_TranscribeDirect'):.3f} (goal <= 1.02)")
print(f"load_model: manager {t('BM_LoadManager'):.2f} ms, direct {t('BM_LoadDirect'):.2f} ms, "
      f"ratio {t('BM_LoadManager') / t('BM_LoadDirect'):.3f} (goal <= 1.05)")
m, c = runs["BM_DownloadManager"], runs["BM_DownloadCurl"]
mbps = lambda b: b["bytes_per_second"] / 1e6
print(f"download 200 MB: manager {mbps(m):.0f} MB/s, curl {mbps(c):.0f} MB/s, "
      f"throughput ratio {mbps(m) / mbps(c):.3f} (goal >= 0.9)")
print(f"list_models, built-in catalogue + 50 folders: {t('BM_ListModels50Folders'):.3f} ms")
PY

#!/usr/bin/env bash
# Runs the model and recognizer benchmarks and prints the ratios they exist for.
set -euo pipefail
BUILD=${BUILD:-$(dirname "$0")/../build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$BUILD/bin/models_bench" --benchmark_enable_random_interleaving=true --benchmark_format=json --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null 2>&1
/usr/bin/python3 - "$out" <<'PY'
import json, sys
# Repeated benchmarks are compared by their medians.
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["name"].split("/")[0]
    if b.get("aggregate_name") in (None, "", "median"):
        runs[name.removesuffix("_median")] = b
t = lambda n: runs[n]["real_time"]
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

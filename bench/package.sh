#!/usr/bin/env bash
# The Linux packages: the time of ./dev package into a fresh build folder with a warm compiler
# cache, and the installed size of the .deb (its Installed-Size field and the bytes of its files),
# beside the sizes of both package files. A first ./dev package warms the cache (and is not timed).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
# The fresh build folder lies in the checkout beside build-package/, as ccache hashes the paths
# inside the checkout relative to it: elsewhere no compile would hit the warm cache.
fresh=$ROOT/build-package-bench
rm -rf "$fresh"
trap 'rm -rf "$work" "$fresh"' EXIT
# Each ./dev package is bounded, so a build that hangs fails here with a message.
limit=1500
if ! timeout --kill-after=10 "$limit" "$ROOT/dev" package >"$work/warm.log" 2>&1; then
  tail -20 "$work/warm.log" >&2
  echo "the warming ./dev package failed or did not finish within $limit s" >&2
  exit 1
fi
start=$(date +%s.%N)
if ! QUELVO_BUILD_DIR=$work/out QUELVO_PACKAGE_BUILD_DIR=$fresh \
    timeout --kill-after=10 "$limit" "$ROOT/dev" package >"$work/timed.log" 2>&1; then
  tail -20 "$work/timed.log" >&2
  echo "./dev package into a fresh folder failed or did not finish within $limit s" >&2
  exit 1
fi
end=$(date +%s.%N)
deb=$work/out/packages/quelvo-app_0.5.9_amd64.deb
tgz=$work/out/packages/quelvo-app-0.5.9-linux-x86_64.tar.gz
installed_kib=$(dpkg-deb --field "$deb" Installed-Size)
file_bytes=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '{ s += $3 } END { print s }')
python3 - "$start" "$end" "$installed_kib" "$file_bytes" "$(stat -c %s "$deb")" \
  "$(stat -c %s "$tgz")" <<'PY'
import sys
start, end, kib, files, deb, tgz = map(float, sys.argv[1:])
print(f"package build, fresh folder, warm compiler cache: {end - start:.1f} s")
print(f"installed size of the .deb: {kib / 1024:.1f} MiB (Installed-Size {kib:.0f} KiB; "
      f"its files {files / 1e6:.1f} MB)")
print(f"package files: .deb {deb / 1e6:.1f} MB, tar.gz {tgz / 1e6:.1f} MB")
PY

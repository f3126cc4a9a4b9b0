#!/usr/bin/env bash
# Makes the packages that the package tests install: ./dev package with a minisign key pair made
# for the run (password protected, so that the signing step's password path is used too).
#   make_test_packages.sh <dev script> <packages folder> <folder for the key pair>
# The deployment build copies the same llama-server as this build (QUELVO_BUILD_DIR). When this
# one is not llama.cpp's own there is nothing to package: no build starts, the run is skipped
# (status 77), and a note in the packages folder tells the package tests to skip as well.
set -uo pipefail
dev=$1 packages=$2 keys=$3
rm -rf "$keys" "$packages"
mkdir -p "$keys" "$packages"
python3 "$(dirname "$0")/../../tools/package/make_packages.py" \
  --check-server "${QUELVO_BUILD_DIR:?}/bin/llama-server"
rc=$?
if [ "$rc" = 3 ]; then
  echo "skipped: the build's llama-server is not llama.cpp's own, and only that one is packaged" |
    tee "$packages/NOT-MADE"
  exit 77
fi
[ "$rc" = 0 ] || exit "$rc"
printf 'test-password\ntest-password\n' |
  minisign -G -p "$keys/package.pub" -s "$keys/package.key" >/dev/null || exit 1
QUELVO_SIGNING_KEY=$keys/package.key QUELVO_SIGNING_KEY_PASSWORD=test-password exec "$dev" package

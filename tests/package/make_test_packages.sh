#!/usr/bin/env bash
# Makes the packages that the package tests install: ./dev package with a minisign key pair made
# for the run (password protected, so that the signing step's password path is used too); then
# checks what the packages hold (check_packages.py).
#   make_test_packages.sh <dev script> <packages folder> <folder for the key pair>
set -uo pipefail
dev=$1 packages=$2 keys=$3
rm -rf "$keys" "$packages"
mkdir -p "$keys" "$packages"
printf 'test-password\ntest-password\n' |
  minisign -G -p "$keys/package.pub" -s "$keys/package.key" >/dev/null || exit 1
QUELVO_SIGNING_KEY=$keys/package.key QUELVO_SIGNING_KEY_PASSWORD=test-password "$dev" package ||
  exit 1
exec python3 "$(dirname "$0")/check_packages.py" "$packages"

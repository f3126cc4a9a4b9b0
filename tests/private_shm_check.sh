#!/bin/sh
# private_shm_check.sh <private_shm.sh>: a file in the machine's /dev/shm is not in the /dev/shm
# of a command run through the wrapper (skipped, 77, where no private mount namespace can be
# made).
marker=/dev/shm/quelvo-private-shm-check-$$
touch "$marker" || exit 1
trap 'rm -f "$marker"' EXIT
"$1" sh -c '[ -n "${QUELVO_PRIVATE_SHM:-}" ] || { echo "no private mount namespace here"; exit 77; }
  [ ! -e "$0" ] || { echo "the command sees the machine'"'"'s /dev/shm"; exit 1; }' "$marker"

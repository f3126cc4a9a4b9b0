#!/bin/sh
# Runs a test command with a /dev/shm, a loopback and a /tmp of its own where they can be made:
# private_shm.sh around private_net.sh.
here=$(cd "$(dirname "$0")" && pwd -P)
exec "$here/private_shm.sh" "$here/private_net.sh" "$@"

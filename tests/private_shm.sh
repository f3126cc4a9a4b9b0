#!/bin/sh
# Runs a test command with a /dev/shm of its own, where a private mount namespace can be made.
#
# JACK's client library, which PortAudio's start opens, keeps one database for every process of
# the user under /dev/shm/jack_db-<uid>. A program killed inside that start (a test that ends a
# program early, a time-out) can leave the database's lock held, and every later start of
# PortAudio on the machine then waits for it. With a /dev/shm of its own, such a lock stays with
# the test that made it, and concurrent test runs do not share one. Without the right to make a
# mount namespace the command runs as it is.
if [ -z "${QUELVO_PRIVATE_SHM:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private env QUELVO_PRIVATE_SHM=1 sh -c \
    'mount -t tmpfs -o mode=1777 tmpfs /dev/shm 2>/dev/null; exec "$@"' sh "$@"
fi
exec "$@"

#!/bin/sh
# Runs a desktop test command with a network namespace and a /tmp of its own, where they can be
# made.
#
# The desktop tests listen on loopback ports that they pick as free and then bind (WebKitWebDriver,
# and WebKit's inspector server, whose port WebKitWebDriver picks for the program it starts). A
# second test run on the machine can take such a port in between, and a test then talks to the
# other run's driver or program. With a loopback of its own, every port a test picks stays its
# own. The X server's abstract sockets are then private too, while its lock files and socket
# files lie in /tmp, shared by every run: a server could take a display number whose lock is
# another run's, and exit. So /tmp is a fresh folder of the test's own as well, and the X server,
# the session bus and every program of the test start inside. Without the right to make the
# namespaces the command runs as it is.
if [ -z "${QUELVO_PRIVATE_NET:-}" ] && command -v ip >/dev/null &&
   unshare --net --mount --propagation private true 2>/dev/null; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/quelvo-test-tmp-XXXXXX") || exit 1
  chmod 1777 "$tmp"
  unshare --net --mount --propagation private env QUELVO_PRIVATE_NET=1 QUELVO_TEST_TMP="$tmp" \
    sh -c 'ip link set lo up && mount --bind "$QUELVO_TEST_TMP" /tmp && exec "$@"' sh "$@"
  rc=$?
  rm -rf "$tmp"
  exit $rc
fi
exec "$@"

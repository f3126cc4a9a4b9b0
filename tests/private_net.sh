#!/bin/sh
# Runs a test command in a network namespace of its own, with only its own loopback interface,
# where one can be made.
#
# The desktop tests listen on loopback ports that they pick as free and then bind (WebKitWebDriver,
# and WebKit's inspector server, whose port WebKitWebDriver picks for the program it starts). A
# second test run on the machine can take such a port in between, and a test then talks to the
# other run's driver or program. With a loopback of its own, every port a test picks stays its
# own. The X server, the session bus and every program of the test start inside the namespace
# too, so their abstract sockets are shared with nothing else. Without the right to make a network
# namespace the command runs as it is.
if [ -z "${QUELVO_PRIVATE_NET:-}" ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  exec unshare --net env QUELVO_PRIVATE_NET=1 sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"

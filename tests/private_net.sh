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
# the session bus and every program of the test start inside.
#
# A checkout or build that lies under /tmp (a clone made there to try the project) stays where it
# was: the top folder under /tmp of the working folder, of this script and of every absolute path
# among the command's arguments is bound back into the fresh /tmp at the same path. Without the
# right to make the namespaces the command runs as it is.
if [ -z "${QUELVO_PRIVATE_NET:-}" ] && command -v ip >/dev/null &&
   unshare --net --mount --propagation private true 2>/dev/null; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/quelvo-test-tmp-XXXXXX") || exit 1
  chmod 1777 "$tmp"
  here=$(cd "$(dirname "$0")" && pwd -P)
  keep=
  for p in "$(pwd -P)" "$here" "$@"; do
    case $p in
      /tmp/?*)
        top=/tmp/$(printf '%s' "${p#/tmp/}" | cut -d/ -f1)
        [ -e "$top" ] || continue
        case " $keep " in *" $top "*) ;; *) keep="$keep $top" ;; esac
        ;;
    esac
  done
  unshare --net --mount --propagation private env QUELVO_PRIVATE_NET=1 QUELVO_TEST_TMP="$tmp" \
    QUELVO_TEST_KEEP="$keep" sh -c '
      ip link set lo up || exit 1
      for top in $QUELVO_TEST_KEEP; do
        inside=$QUELVO_TEST_TMP/${top#/tmp/}
        if [ -d "$top" ]; then mkdir -p "$inside"; else : > "$inside"; fi
        mount --bind "$top" "$inside" || exit 1
      done
      mount --rbind "$QUELVO_TEST_TMP" /tmp || exit 1
      cd "$PWD" && exec "$@"' sh "$@"
  rc=$?
  # The bindings lived in the namespace only: what is left here is the fresh folder's own.
  rm -rf "$tmp"
  exit $rc
fi
exec "$@"

#!/bin/sh
# private_net_check.sh <private_net.sh>: a command run through the wrapper has a /tmp of its own,
# in which a folder of the machine's /tmp that it works in, or names, is still there at the same
# path with its files (a checkout cloned under /tmp); other files of the machine's /tmp are not
# (skipped, 77, where the namespaces cannot be made).
outside=$(mktemp -d /tmp/quelvo-private-net-check-XXXXXX) || exit 1
named=$(mktemp -d /tmp/quelvo-private-net-named-XXXXXX) || exit 1
other=$(mktemp /tmp/quelvo-private-net-other-XXXXXX) || exit 1
trap 'rm -rf "$outside" "$named" "$other"' EXIT
mkdir -p "$outside/build/tests" && echo checkout > "$outside/build/tests/file"
echo named > "$named/file"
cd "$outside/build/tests" || exit 1
QUELVO_CHECK_OTHER=$other "$1" sh -c '[ -n "${QUELVO_PRIVATE_NET:-}" ] || { echo "no private namespaces here"; exit 77; }
  [ "$(pwd -P)" = "$1" ] || { echo "the working folder moved: $(pwd -P)"; exit 1; }
  [ "$(cat file)" = checkout ] || { echo "the working folder under /tmp is hidden"; exit 1; }
  [ "$(cat "$2/file")" = named ] || { echo "a folder named on the command line is hidden"; exit 1; }
  [ ! -e "$QUELVO_CHECK_OTHER" ] || { echo "the command sees the machine'"'"'s /tmp"; exit 1; }
  touch /tmp/made-inside' sh "$(pwd -P)" "$named"
rc=$?
[ "$rc" = 0 ] || exit $rc
[ ! -e /tmp/made-inside ] || { rm -f /tmp/made-inside; echo "a file made inside reached the machine's /tmp"; exit 1; }
[ "$(cat "$outside/build/tests/file")" = checkout ] || { echo "the checkout was harmed"; exit 1; }

#!/bin/sh
# Runs a command as root in a throwaway copy of this machine's root file system, so that what it
# installs, removes or writes there (dpkg's and apt's state, /usr, /etc, /var, /tmp) is gone when
# it ends and the machine's own packages are never touched.
#
#   throwaway_root.sh [--keep PATH]... -- COMMAND [ARG]...
#
# The copy is an overlay: the machine's / read-only below, a tmpfs above that takes every write.
# It lives in mount, PID and network namespaces of its own: /proc shows only the command's
# processes (a Quelvo that runs on the machine is not among them), the loopback is the command's
# own, and /run, /tmp and /dev/shm are fresh tmpfs. /proc, /sys and /dev are the machine's. Each
# PATH given with --keep (a checkout or build folder that the copy would not show: under /tmp, or
# on a file system of its own) is the machine's own folder at the same path, and what the command
# writes there stays. The system's folders (/usr, /etc, /var, ...) are never taken.
#
# Exit status: the command's; 1 when the copy cannot be made (no right to make namespaces or to
# mount, or dpkg's database is not on the root file system and so would not be copied).
set -u
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep="$keep
$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: throwaway_root.sh [--keep PATH]... -- COMMAND [ARG]..." >&2
  exit 2
fi
say() { echo "throwaway_root.sh: $*" >&2; }

if [ -z "${QUELVO_THROWAWAY_ROOT_BASE:-}" ]; then
  # The machine's side: a folder for the layers, and the namespaces.
  if [ "$(id -u)" != 0 ]; then
    say "needs root to make the throwaway root"
    exit 1
  fi
  for dir in /var/lib/dpkg /var/cache/apt /var/lib/apt /usr /etc; do
    at=$(stat -c %m "$dir" 2>/dev/null) || continue
    if [ "$at" != / ]; then
      say "$dir lies on its own mount ($at), which the throwaway root would share with the" \
          "machine; refusing to run"
      exit 1
    fi
  done
  base=$(mktemp -d /tmp/quelvo-throwaway-root-XXXXXX) || exit 1
  QUELVO_THROWAWAY_ROOT_BASE=$base QUELVO_THROWAWAY_KEEP=$keep \
    unshare --mount --pid --net --fork --propagation private "$0" -- "$@"
  rc=$?
  rmdir "$base" 2>/dev/null
  exit $rc
fi

# Inside the namespaces (the command's PID 1 is this shell's child).
base=$QUELVO_THROWAWAY_ROOT_BASE
root=$base/root
fail() { say "$*"; exit 1; }
mount -t tmpfs -o mode=0700 quelvo-throwaway "$base" || fail "cannot mount a tmpfs on $base"
mkdir "$base/upper" "$base/work" "$root" || exit 1
mount -t overlay quelvo-throwaway -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$root" ||
  fail "cannot mount an overlay over /"
mount -t proc proc "$root/proc" || fail "cannot mount /proc"
mount --rbind /sys "$root/sys" || fail "cannot bind /sys"
mount --rbind /dev "$root/dev" || fail "cannot bind /dev"
# A /dev/shm of the command's own: the machine's stays as it is.
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" || fail "cannot mount /dev/shm"
mount -t tmpfs -o mode=0755 tmpfs "$root/run" || fail "cannot mount /run"
mkdir -p "$root/run/lock" && chmod 1777 "$root/run/lock"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" || fail "cannot mount /tmp"
printf '%s\n' "$QUELVO_THROWAWAY_KEEP" | while IFS= read -r path; do
  [ -n "$path" ] || continue
  case $path in
    /*) ;;
    *) fail "--keep $path is not an absolute path" ;;
  esac
  case $path in
    / | /usr | /usr/* | /etc | /etc/* | /var | /var/* | /bin | /bin/* | /sbin | /sbin/* | \
    /lib | /lib/* | /lib32* | /lib64* | /libx32* | /opt | /opt/* | /boot | /boot/* | /srv | \
    /srv/* | /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | /run | /run/*)
      fail "--keep $path: the system's folders come from the copy, never from the machine" ;;
  esac
  [ -d "$path" ] || fail "--keep $path is not a folder"
  mkdir -p "$root$path" && mount --rbind "$path" "$root$path" || fail "cannot bind $path"
done || exit 1
ip link set lo up 2>/dev/null || true
unset QUELVO_THROWAWAY_ROOT_BASE QUELVO_THROWAWAY_KEEP
exec chroot "$root" env QUELVO_THROWAWAY_ROOT=1 sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' \
  sh "$PWD" "$@"

#!/bin/sh
# Runs a unit test program with a /dev/shm and System V IPC of its own. libjack keeps a store in
# /dev/shm that every JACK client of the user shares, whatever server it asks for: a process that
# ends in the middle of a client's open (a crash, a kill, another test run) leaves it locked, and
# every later client waits forever. Unit tests reach no server, so they need nothing shared there.
# Where no private mount namespace can be made (not root), the program runs as it is.
if [ "$(id -u)" = 0 ] && unshare --mount --ipc --propagation private true 2>/dev/null; then
  exec unshare --mount --ipc --propagation private sh -c \
    'mount -t tmpfs -o mode=1777 tmpfs /dev/shm 2>/dev/null; exec "$0" "$@"' "$@"
fi
exec "$@"

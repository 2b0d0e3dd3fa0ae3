#!/usr/bin/env bash
# Installs what is missing, builds, starts the test services, runs every test, and then the unit
# tests again under AddressSanitizer. Arguments go to ctest (./test.sh -L unit).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

jobs=$(nproc)
status=0
step() { echo "== $*"; }

if [ "${HARMALUX_OWN_SHM:-}" != 1 ]; then
  step "dependencies"
  ./scripts/install-deps.sh || exit 1

  step "build (release with assertions)"
  cmake --preset release >/dev/null || exit 1
  cmake --build --preset release -j "$jobs" || exit 1

  # libjack keeps a metadata store in /dev/shm that every JACK client of the user shares, wherever
  # it runs: a client killed while holding one of its locks stalls every later server and client,
  # and once its mutex region is full each client warns and leaks. The tests get a /dev/shm of
  # their own in a private mount namespace where the system allows one (as root, or in a user
  # namespace); elsewhere they share the user's.
  for how in "" --map-root-user; do
    unshare --mount $how true 2>/dev/null || continue
    export HARMALUX_OWN_SHM=1
    exec unshare --mount --propagation private $how sh -c \
      'mount -t tmpfs -o mode=1777 tmpfs /dev/shm || echo "[test] /dev/shm stays shared" >&2; exec "$0" "$@"' ./test.sh "$@"
  done
fi

services=$(mktemp -d /tmp/harmalux-services.XXXXXX)
hangs="$services/hangs"
# ctest ends a test that outlives its limit without a word of where it stood: the stacks of every
# test program that runs past 100 s are kept, and shown when the run fails.
watch_hangs() {
  while sleep 10; do
    for pid in $(pgrep -f "^$PWD/build/[a-z]+/tests/test_"); do
      [ "$(ps -o etimes= -p "$pid" 2>/dev/null || echo 0)" -ge 100 ] || continue
      grep -qx "pid $pid" "$hangs" 2>/dev/null && continue
      {
        echo "pid $pid"
        tr '\0' ' ' <"/proc/$pid/cmdline"
        echo
        timeout 60 gdb -p "$pid" -batch -nx -ex "thread apply all bt" 2>&1 | grep -v "^\[New LWP"
        # A debugger ended while attached leaves the program stopped: it must go on as it was.
        kill -CONT "$pid" 2>/dev/null
      } >>"$hangs" 2>&1
    done
  done
}
watch_hangs &
watcher=$!
cleanup() {
  kill "$watcher" 2>/dev/null
  ./scripts/test-services.sh stop "$services"
  rm -rf "$services"
}
trap cleanup EXIT INT TERM

step "test services"
./scripts/test-services.sh start "$services"
# shellcheck disable=SC1091
source "$services/env"
# Tests never touch the real home or caches.
export HOME="$services/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME"

step "tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure --no-tests=ignore "$@" || status=1

step "unit tests under AddressSanitizer"
if cmake --preset asan >/dev/null && cmake --build --preset asan -j "$jobs"; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=ignore -L unit || status=1
else
  status=1
fi

if [ "$status" != 0 ] && [ -s "$hangs" ]; then
  step "stacks of the test programs that ran past 100 s"
  cat "$hangs"
fi
exit $status

# Sourced by the app benchmarks: the test services, private to this run, and a fresh home, so that
# the app plays on a null sink, shows its window on Xvfb and finds no user plugins. Stopped on exit.
services=$(mktemp -d /tmp/harmalux-bench-services.XXXXXX)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stop_services() {
  "$root/scripts/test-services.sh" stop "$services"
  rm -rf "$services"
}
trap stop_services EXIT INT TERM
"$root/scripts/test-services.sh" start "$services"
# shellcheck disable=SC1091
source "$services/env"
export HOME="$services/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME"

# Sourced by the app benchmarks with the build folder and the programs they run, inside it:
#   source app_services.sh BUILD_DIR bench/TOOL...
# Checks that the app and those are built (sets $build and $app), then starts the test services,
# private to this run, and a fresh home, so that the app plays on a null sink, shows its window on
# Xvfb and finds no user plugins. Stopped on exit.
build="${1:-build/release}"
app="$build/app/harmalux-app"
for file in app/harmalux-app "${@:2}"; do [ -x "$build/$file" ] || { echo "missing $build/$file"; exit 1; }; done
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

# The reference project playing in a loop through the started app on the test PulseAudio at 256
# frames, everything pinned to cores 0 and 1, for ten minutes (or SECONDS): the xruns that "stats"
# counted and the app's memory at the start and the end. The test services (the sound server above
# all) are pinned there too: a machine of two cores, where no other work on this one delays the
# sound server's requests. Not run by scripts/bench.sh (it is long):
#   bash bench/soak.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR defaults to build/release)
set -euo pipefail
build="${1:-build/release}"
app="$build/app/harmalux-app"
tool="$build/bench/app_soak"
for file in "$app" "$tool"; do [ -x "$file" ] || { echo "missing $file"; exit 1; }; done
# shellcheck source=bench/app_services.sh
source "$(dirname "${BASH_SOURCE[0]}")/app_services.sh"
while read -r pid; do taskset -a -p -c 0,1 "$pid" >/dev/null 2>&1 || true; done <"$services/pids"
export HARMALUX_ENGINE_FRAMES=256
taskset -c 0,1 "$tool" "$app" "${2:-600}"

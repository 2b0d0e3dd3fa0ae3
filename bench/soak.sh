# The reference project playing in a loop through the started app on the test PulseAudio at 256
# frames, everything pinned to cores 0 and 1, for ten minutes (or SECONDS): the xruns that "stats"
# counted and the app's memory at the start and the end. The test sound server is pinned there too,
# as on a machine of two cores, so that no other work on this one delays its requests. Then, under
# the same conditions and for as long, the output alone playing silence: the late blocks that the
# sound server's own timing brings, with no engine work at all. Not run by scripts/bench.sh (it is
# long):
#   bash bench/soak.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR defaults to build/release)
set -euo pipefail
# shellcheck source=bench/app_services.sh
source "$(dirname "${BASH_SOURCE[0]}")/app_services.sh" "${1:-build/release}" bench/app_soak bench/output_floor
tool="$build/bench/app_soak"
floor="$build/bench/output_floor"
taskset -a -p -c 0,1 "$(head -n 1 "$services/pids")" >/dev/null  # PulseAudio starts first
export HARMALUX_ENGINE_FRAMES=256
taskset -c 0,1 "$tool" "$app" "${2:-600}"
taskset -c 0,1 "$floor" "${2:-600}"

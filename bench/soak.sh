#!/usr/bin/env bash
# The reference project playing in a loop through the started app on the test PulseAudio at 256
# frames, everything pinned to two cores (0 and 1, or SOAK_CORES), for ten minutes (or SECONDS): the
# xruns that "stats" counted, the output callback's peak load and the app's memory at the start and
# the end. The test sound server is pinned there too, as on a machine of two cores. Beside it, the
# output alone playing silence: the late blocks that the sound server's own timing brings, with no
# engine work at all. The machine's conditions drift over minutes, so the two take turns, ROUNDS
# times (5 by default), each for SECONDS / ROUNDS, and their sums are compared. Not run by
# scripts/bench.sh (it is long):
#   bash bench/soak.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (BUILD_DIR defaults to build/release)
set -euo pipefail
# shellcheck source=bench/app_services.sh
source "$(dirname "${BASH_SOURCE[0]}")/app_services.sh" "${1:-build/release}" bench/app_soak bench/output_floor
tool="$build/bench/app_soak"
floor="$build/bench/output_floor"
cores="${SOAK_CORES:-0,1}"
rounds="${3:-5}"
turn=$(( ${2:-600} / rounds ))
taskset -a -p -c "$cores" "$(head -n 1 "$services/pids")" >/dev/null  # PulseAudio starts first
export HARMALUX_ENGINE_FRAMES=256
app_late=0 floor_late=0 peak=0
for round in $(seq "$rounds"); do
  app_out=$(taskset -c "$cores" "$tool" "$app" $(( turn + 5 )))  # it counts after its first 5 s
  floor_out=$(taskset -c "$cores" "$floor" "$turn")
  echo "round $round: $app_out"
  echo "round $round: $floor_out"
  app_late=$(( app_late + $(sed -n 's/.*loops of the reference project: \([0-9]*\) xruns.*/\1/p' <<<"$app_out") ))
  floor_late=$(( floor_late + $(sed -n 's/.* \([0-9]*\) blocks asked for late.*/\1/p' <<<"$floor_out") ))
  peak=$(awk -v a="$peak" -v b="$(sed -n 's/.*at its peak: \([0-9.]*\) of.*/\1/p' <<<"$app_out")" 'BEGIN { print (b > a ? b : a) }')
done
awk -v a="$app_late" -v f="$floor_late" -v p="$peak" -v s="$(( turn * rounds ))" 'BEGIN {
  printf "soak, %d s each in turns: %d late blocks in the app, %d for the output alone: %s (target <= 1.5x)\n",
    s, a, f, (f > 0 ? sprintf("%.2fx", a / f) : "no ratio")
  printf "output callback load at its peak: %.2f of the block (target <= 0.5)\n", p }'

#!/usr/bin/env bash
# Builds with full optimisation and runs every benchmark, one line per figure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
for program in build/bench/bench/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_format=console --benchmark_counters_tabular=false 2>/dev/null
done
for script in bench/*.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$script" .sh)"
  "$script" build/bench
done

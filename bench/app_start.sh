#!/usr/bin/env bash
# The app's start-up (launch to the first page's "hello") and idle CPU, hidden and shown, on the
# test services; then the floor under the idle figure: the output alone, playing silence.
# Usage: app_start.sh [BUILD_DIR] [LAUNCHES]   (BUILD_DIR defaults to build/release)
set -euo pipefail
# shellcheck source=bench/app_services.sh
source "$(dirname "${BASH_SOURCE[0]}")/app_services.sh" "${1:-build/release}" bench/app_start bench/output_floor
tool="$build/bench/app_start"
floor="$build/bench/output_floor"
"$tool" "$app" "${2:-5}"
"$floor"

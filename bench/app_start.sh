#!/usr/bin/env bash
# The app's start-up (launch to the first page's "hello") and idle CPU, hidden and shown, on the
# test services. Usage: app_start.sh [BUILD_DIR] [LAUNCHES]   (BUILD_DIR defaults to build/release)
set -euo pipefail
build="${1:-build/release}"
app="$build/app/harmalux-app"
tool="$build/bench/app_start"
for file in "$app" "$tool"; do [ -x "$file" ] || { echo "missing $file"; exit 1; }; done
# shellcheck source=bench/app_services.sh
source "$(dirname "${BASH_SOURCE[0]}")/app_services.sh"
"$tool" "$app" "${2:-5}"

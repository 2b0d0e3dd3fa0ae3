#!/usr/bin/env bash
# Installs what is missing, builds the app and starts it: the engine that Harmalux pages in your
# browser play through, with its status window (start it again to show the window).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

./scripts/install-deps.sh --run
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target harmalux-app harmalux-ml
exec ./build/release/app/harmalux-app "$@"

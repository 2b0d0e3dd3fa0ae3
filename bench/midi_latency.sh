#!/usr/bin/env bash
# Runs midi_latency against a private JACK dummy server (48 kHz, 256-frame periods).
# Usage: midi_latency.sh BENCH_BUILD_DIR
set -euo pipefail
build="${1:?usage: midi_latency.sh BENCH_BUILD_DIR}"
tool="$build/bench/midi_latency"
[ -x "$tool" ] || { echo "missing $tool"; exit 1; }
command -v jackd >/dev/null || { echo "jackd is not installed"; exit 1; }
export JACK_DEFAULT_SERVER="harmalux-bench-$$" JACK_NO_AUDIO_RESERVATION=1
jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
jack=$!
trap 'kill $jack 2>/dev/null; wait $jack 2>/dev/null || true' EXIT
for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
"$tool" "${TRIALS:-100}" | grep -av '^\[midi\]'

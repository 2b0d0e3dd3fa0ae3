#!/usr/bin/env bash
# Installs Debian's SoundFonts as uploads, each in a fresh process: TimGM6mb (SF2), MuseScore
# General Lite (SF3, converted) and FluidR3 (a large SF2, when installed). Targets: the SF3 within
# 3 s with a peak no larger than the finished bank plus 100 MB; an installed bank resident at no more
# than its file's size plus 30 MB. Usage: soundfont_install.sh BENCH_BUILD_DIR
set -euo pipefail
build="${1:?usage: soundfont_install.sh BENCH_BUILD_DIR}"
tool="$build/bench/soundfont_install"
[ -x "$tool" ] || { echo "missing $tool"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"
for bank in /usr/share/sounds/sf2/TimGM6mb.sf2 /usr/share/sounds/sf3/MuseScore_General_Lite.sf3 \
  /usr/share/sounds/sf2/FluidR3_GM.sf2; do
  [ -f "$bank" ] || { echo "$(basename "$bank"): not installed"; continue; }
  "$tool" "$bank" | grep -av '^\[gm\]'
  kept="$XDG_CACHE_HOME/harmalux-native-engine/gm.sf2"
  echo "  kept bank: $(( $(stat -c %s "$kept") / 1048576 )) MB"
done

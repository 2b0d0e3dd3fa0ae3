#!/usr/bin/env bash
# Renders one dense 60-second, 16-channel General MIDI song with TimGM6mb at 48 kHz by
# timbrel_render and by fluidsynth, several times each; prints the median whole-process time of
# both, their ratio and the peak memory of both (SOUNDFONT names another bank).
# Usage: timbrel_vs_fluidsynth.sh BENCH_BUILD_DIR
set -euo pipefail
build="${1:?usage: timbrel_vs_fluidsynth.sh BENCH_BUILD_DIR}"
render="$build/bench/timbrel_render"
soundfont="${SOUNDFONT:-/usr/share/sounds/sf2/TimGM6mb.sf2}"
runs="${RUNS:-5}"
[ -x "$render" ] || { echo "missing $render"; exit 1; }
command -v fluidsynth >/dev/null || { echo "fluidsynth is not installed"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The song: 16 channels, each with its own program and pan, eighth notes of three-note chords at
# 150 bpm for 60 s, with controller and pitch-bend traffic; channel 10 plays drums in sixteenths.
python3 - "$work/dense.mid" <<'PY'
import random, struct, sys
random.seed(7)
ppq, tempo = 480, 400000  # 150 bpm
def var(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F)); n >>= 7
    return bytes(reversed(out))
def track(events):
    events.sort(key=lambda e: (e[0], e[1]))
    data, last = bytearray(), 0
    for tick, _, msg in events:
        data += var(tick - last) + bytes(msg); last = tick
    data += var(0) + b'\xff\x2f\x00'
    return b'MTrk' + struct.pack('>I', len(data)) + data
tracks = [track([(0, 0, b'\xff\x51\x03' + tempo.to_bytes(3, 'big'))])]
total = ppq * 150  # 150 beats = 60 s
for ch in range(16):
    ev = [(0, 0, [0xC0 | ch, (ch * 8 + 1) % 128]), (0, 0, [0xB0 | ch, 10, ch * 8]),
          (0, 0, [0xB0 | ch, 91, 60]), (0, 0, [0xB0 | ch, 93, 30])]
    step = ppq // 4 if ch == 9 else ppq // 2
    for tick in range(0, total, step):
        if ch == 9:
            keys = [random.choice([35, 36, 38, 42, 44, 46, 49, 51])]
        else:
            root = 36 + (ch * 5) % 36 + random.randint(0, 12)
            keys = [root, root + 4, root + 7]
        for k in keys:
            ev.append((tick, 1, [0x90 | ch, k, random.randint(60, 120)]))
            ev.append((tick + step - 10, 0, [0x80 | ch, k, 0]))
        if tick % ppq == 0:
            ev.append((tick, 1, [0xB0 | ch, 11, random.randint(90, 127)]))
            ev.append((tick, 1, [0xE0 | ch, 0, 64 + random.randint(-8, 8)]))
    tracks.append(track(ev))
with open(sys.argv[1], 'wb') as f:
    f.write(b'MThd' + struct.pack('>IHHH', 6, 1, len(tracks), ppq) + b''.join(tracks))
PY

measure() {  # prints "seconds kilobytes"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

: >"$work/timbrel"; : >"$work/fluid"
for _ in $(seq "$runs"); do
  measure "$render" "$soundfont" "$work/dense.mid" "$work/timbrel.wav" >>"$work/timbrel"
  measure fluidsynth -ni -F "$work/fluid.wav" -r 48000 "$soundfont" "$work/dense.mid" >>"$work/fluid"
done
t_time=$(cut -d' ' -f1 "$work/timbrel" | median)
f_time=$(cut -d' ' -f1 "$work/fluid" | median)
t_mem=$(cut -d' ' -f2 "$work/timbrel" | sort -n | tail -1)
f_mem=$(cut -d' ' -f2 "$work/fluid" | sort -n | tail -1)
echo "timbrel_render median ${t_time} s over $runs runs, peak memory ${t_mem} KiB"
echo "fluidsynth     median ${f_time} s over $runs runs, peak memory ${f_mem} KiB"
awk -v t="$t_time" -v f="$f_time" 'BEGIN { printf "fluidsynth time / timbrel_render time: %.2f\n", (t > 0) ? f / t : 0 }'

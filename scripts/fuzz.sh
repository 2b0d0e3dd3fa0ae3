#!/usr/bin/env bash
# Searches one reader of outside input with AFL++ for a while, then keeps the small inputs that reach
# coverage its corpus lacks in tests/fuzz/corpus/TARGET (run as a unit test by every build).
#
#   scripts/fuzz.sh TARGET [SECONDS]      (default 600 s; the targets are tests/fuzz/targets/*.cpp)
#
# SECONDS 0 only repeats the keeping step over the last campaign's finds.
#
# FUZZ_CPU picks the core afl-fuzz runs on (default 6); FUZZ_BUILD=0 runs what is built (to run
# several targets at once after one build of them all). Crashes and hangs stay in
# build/fuzz/campaign/TARGET/out/default/{crashes,hangs}; replay one with
# ASAN_OPTIONS=max_allocation_size_mb=512 build/fuzz/tests/fuzz/TARGET_fuzz < FILE, fix the reader,
# then keep the file in the corpus.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
target=${1:-}
seconds=${2:-600}
if [ -z "$target" ] || [ ! -f "tests/fuzz/targets/$target.cpp" ]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS]; targets:" $(basename -s .cpp tests/fuzz/targets/*.cpp) >&2
  exit 2
fi
cpu=${FUZZ_CPU:-6}
small_bytes=4096  # larger finds are not kept in the repository
timeout_ms=2000

if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  scripts/install-deps.sh --fuzz
  export CCACHE_BASEDIR="$here"
  cmake --preset fuzz >/dev/null
  extra=()
  case "$target" in sf2 | sf3) extra=(sf2_mutations) ;; esac
  cmake --build --preset fuzz -j 3 --target "${target}_fuzz" "${extra[@]}"
fi

program="$here/build/fuzz/tests/fuzz/${target}_fuzz"
corpus="$here/tests/fuzz/corpus/$target"
work="$here/build/fuzz/campaign/$target"
# A single allocation past 512 MiB from an input under 1 MiB is a fault, as is a hang.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:max_allocation_size_mb=512:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
if [ "$seconds" != 0 ]; then
  rm -rf "$work"
  mkdir -p "$work/seeds" "$corpus"

  # Seeds: the kept corpus and the test fixtures that are inputs of this reader.
  cp "$corpus"/* "$work/seeds/" 2>/dev/null || true
  case "$target" in
    json_project | client_message)
      cp tests/engine/project/project_player_fixtures/*.json "$work/seeds/" ;;
    sf2 | sf3)
      "$here/build/fuzz/tests/fuzz/sf2_mutations" --seeds "$work/seeds" ;;
  esac

  taskset -c "$cpu" afl-fuzz -i "$work/seeds" -o "$work/out" -m none -t "$timeout_ms" -V "$seconds" \
    -- "$program" >"$work/afl-fuzz.log" 2>&1 || { tail -n 30 "$work/afl-fuzz.log" >&2; exit 1; }
fi

# Minimise the queue for edges (hit counts aside), then keep the finds that add edges to the
# corpus's.
rm -rf "$work/queue" "$work/minimised" "$work/maps-corpus" "$work/maps-new"
mkdir -p "$work/queue"
find "$work/out/default/queue" -maxdepth 1 -type f -size -$((small_bytes + 1))c -exec cp {} "$work/queue/" \;
taskset -c "$cpu" afl-cmin -e -i "$work/queue" -o "$work/minimised" -m none -t "$timeout_ms" -- "$program" \
  >"$work/afl-cmin.log" 2>&1
taskset -c "$cpu" afl-showmap -e -i "$corpus" -o "$work/maps-corpus" -m none -t "$timeout_ms" -- "$program" \
  >/dev/null 2>&1
taskset -c "$cpu" afl-showmap -e -i "$work/minimised" -o "$work/maps-new" -m none -t "$timeout_ms" -- "$program" \
  >/dev/null 2>&1
kept=$(python3 - "$work" "$corpus" <<'EOF'
import hashlib, pathlib, shutil, sys
work, corpus = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
def tuples(map_file):
    return set(map_file.read_text().split()) if map_file.exists() else set()
known = set()
for map_file in (work / "maps-corpus").glob("*"):
    known |= tuples(map_file)
# Greedy cover: the find that adds the most edges first, the smaller one on a tie.
finds = {find: tuples(work / "maps-new" / find.name) for find in (work / "minimised").glob("*")}
kept = 0
while finds:
    find = max(finds, key=lambda f: (len(finds[f] - known), -f.stat().st_size))
    new = finds.pop(find) - known
    if not new:
        break
    known |= new
    shutil.copy(find, corpus / ("afl-" + hashlib.sha1(find.read_bytes()).hexdigest()[:12]))
    kept += 1
print(kept)
EOF
)

stat() { grep -m 1 "^$1 " "$work/out/default/fuzzer_stats" | sed 's/.*: //'; }
echo "$target: $(stat execs_done) executions in $(stat run_time) s, $(stat edges_found) edges" \
  "($(stat bitmap_cvg) of the map), $(stat corpus_count) paths, $(stat saved_crashes) crashes, $(stat saved_hangs) hangs;" \
  "$kept new inputs kept in tests/fuzz/corpus/$target"

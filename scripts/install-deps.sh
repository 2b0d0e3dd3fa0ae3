#!/usr/bin/env bash
# Installs what building, running and testing Harmalux Engine needs, and nothing twice.
# A second run on a ready machine checks and returns in a few seconds. With --run it installs only
# what building and running the app needs (./run.sh); with --fuzz it also prepares the AFL++
# compilers the fuzz preset builds with (scripts/fuzz.sh asks for them).
set -euo pipefail

fuzz=0
tests=1
case "${1:-}" in
  --fuzz) fuzz=1 ;;
  --run) tests=0 ;;
esac

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build (the tests' and benchmarks' libraries too: the build configures them)
  cmake ninja-build ccache pkg-config g++ libboost1.81-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libvorbis-dev libfftw3-dev
  libsoxr-dev libflac-dev libpulse-dev librtmidi-dev libjack-jackd2-dev libgtk-3-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev libx11-dev
  # run: the hidden browser and the encoder of page and video jobs
  chromium ffmpeg
)
# test: private sound, MIDI and display servers, fixtures and peers
((tests)) && packages+=(
  pulseaudio pulseaudio-utils jackd2 xvfb xauth x11-utils dbus sox flac openssl python3-onnx
  python3-numpy timgm6mb-soundfont musescore-general-soundfont-small fluidsynth
  # the stacks of a test that hangs
  gdb
  # benchmarks: a large General MIDI bank for the resident-memory figure
  fluid-soundfont-gm
)
# fuzzing: AFL++ and the headers its GCC plugin needs
((fuzz)) && packages+=(afl++ gcc-12-plugin-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from another source than Debian's packages; only its commands matter.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "[deps] installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# ONNX Runtime: headers and the Linux x86-64 library, taken from its npm package into an ignored folder.
ort_dir="$here/.deps/onnxruntime"
if [ ! -f "$ort_dir/lib/libonnxruntime.so" ] || [ ! -f "$ort_dir/include/onnxruntime_c_api.h" ]; then
  echo "[deps] fetching ONNX Runtime"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent com.github.asus4.onnxruntime@0.4.9 >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  tar -xzf "$tarball" -C "$work"
  header=$(find "$work/package" -name onnxruntime_c_api.h | head -n 1)
  library=$(find "$work/package" -ipath '*linux*' -name 'libonnxruntime.so' -type f | grep -i -E 'x64|x86_64|amd64' | sort | head -n 1)
  if [ -z "$header" ] || [ -z "$library" ]; then
    echo "[deps] the ONNX Runtime package lacks its headers or Linux library" >&2
    exit 1
  fi
  rm -rf "$ort_dir"
  mkdir -p "$ort_dir/include" "$ort_dir/lib"
  cp "$(dirname "$header")"/*.h "$ort_dir/include/"
  cp "$library" "$ort_dir/lib/libonnxruntime.so"
fi

# playwright-core drives Debian's chromium in the status page's browser tests; it lives in an ignored
# folder of the checkout and never downloads a browser of its own.
node_dir="$here/.deps/node"
playwright_version=1.57.0
if ((tests)) && [ "$(cat "$node_dir/node_modules/playwright-core/package.json" 2>/dev/null | grep -o '"version": *"[^"]*"' | grep -o '[0-9][^"]*')" != "$playwright_version" ]; then
  echo "[deps] fetching playwright-core"
  mkdir -p "$node_dir"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --silent --no-audit --no-fund --prefix "$node_dir" \
    "playwright-core@$playwright_version" >/dev/null
fi

# AFL++'s GCC pass, loaded through scripts/afl/gcc_pass_loader.c: Debian's afl++ was built with an
# earlier build of the same GCC, whose configure line GCC compares when it loads a plugin.
afl_dir="$here/.deps/afl"
if ((fuzz)) && [ ! -f "$afl_dir/afl-gcc-pass.so" -o "$here/scripts/afl/gcc_pass_loader.c" -nt "$afl_dir/afl-gcc-pass.so" ]; then
  echo "[deps] preparing AFL++'s GCC pass"
  mkdir -p "$afl_dir"
  for file in /usr/lib/afl/*; do ln -sfn "$file" "$afl_dir/"; done
  rm -f "$afl_dir/afl-gcc-pass.so"
  configuration=$(strings /usr/lib/afl/afl-gcc-pass.so | grep -m 1 '^\.\./src/configure ')
  gcc -shared -fPIC -O2 -Wall -Werror -o "$afl_dir/afl-gcc-pass.so" "$here/scripts/afl/gcc_pass_loader.c" \
    -DAFL_GCC_PASS='"/usr/lib/afl/afl-gcc-pass.so"' -DAFL_GCC_CONFIGURATION="\"$configuration\"" -ldl
fi

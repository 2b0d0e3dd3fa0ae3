// Decoding a three-minute MP3 and FLAC file into clip audio, against the ffmpeg program decoding
// the same file to raw float in the same run. "ratio" = our time / ffmpeg's time.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/media/audio_decoder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program found through PATH and waits for it. Gives its exit code, or -1 when it could not
// start or a signal ended it.
int run(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, a copy of this function's own, so they stay
  // valid and writable through the spawn; the null marks the end of the list.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Three minutes of stereo music-like sound: a chord over pink noise.
const fs::path& fixture(const std::string& extension) {
  // Made once per process; the process id keeps benchmarks running side by side apart. The exit
  // handler builds the path anew because atexit takes a plain function, so the lambda cannot
  // capture `made`.
  static const fs::path dir = [] {
    auto made = fs::temp_directory_path() / ("harmalux-clip-bench-" + std::to_string(getpid()));
    fs::create_directories(made);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("harmalux-clip-bench-" + std::to_string(getpid()))); });
    return made;
  }();
  // One entry per extension, so a repeated benchmark does not encode again. A returned reference
  // holds only until another extension is added, since a growing vector moves its entries.
  static std::vector<std::pair<std::string, fs::path>> made;
  for (const auto& [ext, path] : made)
    if (ext == extension) return path;
  const fs::path path = dir / ("three-minutes." + extension);
  const std::string codec = extension == "mp3" ? "libmp3lame" : "flac";
  // The two sines, 220 and 331 Hz, become the left and right channel of one stereo stream; the
  // noise is then mixed into both.
  run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=44100:duration=180",
       "-f", "lavfi", "-i", "sine=frequency=331:sample_rate=44100:duration=180", "-f", "lavfi", "-i",
       "anoisesrc=color=pink:amplitude=0.1:sample_rate=44100:duration=180", "-filter_complex",
       "[0:a][1:a]amerge=inputs=2[chord];[chord][2:a]amix=inputs=2", "-ac", "2", "-c:a", codec, "-b:a",
       "192k", path.string()});
  made.emplace_back(extension, path);
  return made.back().second;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void clip_decode_vs_ffmpeg(benchmark::State& state, const std::string& extension) {
  const fs::path& path = fixture(extension);
  using Clock = std::chrono::steady_clock;
  double ours = 0.0;
  double theirs = 0.0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Reading the file counts towards our time, just as the ffmpeg run below includes its own
    // reading, along with its program start.
    auto clip = native_engine::media::decode(read_file(path), path.filename().string());
    const auto decoded = Clock::now();
    if (!clip) {
      state.SkipWithError(clip.error().c_str());
      return;
    }
    frames = clip->frames;
    benchmark::DoNotOptimize(clip);
    const double ours_now = std::chrono::duration<double>(decoded - start).count();
    const auto program_start = Clock::now();
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "f32le", "-y", "/dev/null"}) != 0) {
      state.SkipWithError("ffmpeg did not decode the file");
      return;
    }
    const double theirs_now = std::chrono::duration<double>(Clock::now() - program_start).count();
    // Added only once both decoders have succeeded, so the two sums cover the same iterations.
    ours += ours_now;
    theirs += theirs_now;
    // Only our decoding is reported as the benchmark's time; the ffmpeg run in the same iteration
    // shows up in the counters alone.
    state.SetIterationTime(ours_now);
  }
  state.counters["ffmpeg_ms"] = theirs * 1000.0 / static_cast<double>(state.iterations());
  // A quotient of sums, not a mean of quotients: 1.2 s against 2.4 s over eight iterations gives
  // 0.5, with ffmpeg_ms at 300.
  state.counters["ratio"] = ours / theirs;
  state.counters["frames"] = static_cast<double>(frames);
}

// The count is fixed because the library would otherwise repeat until our time alone added up to
// its minimum, with an ffmpeg run in each repeat.
BENCHMARK_CAPTURE(clip_decode_vs_ffmpeg, mp3, std::string("mp3"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(clip_decode_vs_ffmpeg, flac, std::string("flac"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

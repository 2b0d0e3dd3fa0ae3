// Separation per model with the generated test models: decoding, the transforms, chunking,
// overlap-add and the FLAC stems, as seconds of audio per second ("x_realtime", wall clock, since
// the network runs on two threads of its own).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "worker/audio.h"
#include "worker/models.h"
#include "worker/runtime.h"

namespace {

constexpr double input_seconds = 60.0;

// The static is filled on the first call only, so the models and the song are made once and shared
// by the three benchmarks. Callers fetch it before their timed loop, which keeps this work out of
// the figures.
const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    auto made = std::filesystem::temp_directory_path() / fmt::format("harmalux-separation-bench-{}", ::getpid());
    std::filesystem::create_directories(made);
    // The song is made only if the model script succeeds, and the shell then reports one status
    // for both. The paths are in single quotes so that spaces in them do no harm.
    const auto command = fmt::format("/usr/bin/python3 '{}/scripts/make-test-models.py' '{}' && ffmpeg -nostdin "
                                     "-loglevel error -y -f lavfi -i 'sine=frequency=440:duration={}' -ac 2 "
                                     "-c:a pcm_s16le '{}/song.wav'",
                                     HARMALUX_SOURCE_DIR, (made / "models").string(), input_seconds, made.string());
    // None of the benchmarks can run without these files, so a failure ends the whole process.
    if (std::system(command.c_str()) != 0) std::abort();
    return made;
  }();
  return dir;
}

void Separate(benchmark::State& state, std::string_view model_name) {
  const auto& dir = work_dir();
  // The runtime has to be loaded before a network can be opened. This line is reached again for
  // each registered model.
  if (auto loaded = harmalux_ml::runtime::init(std::string(HARMALUX_SOURCE_DIR) + "/.deps/onnxruntime/lib/libonnxruntime.so");
      !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  const auto model = *harmalux_ml::models::Model::parse(model_name);
  auto network = harmalux_ml::runtime::OnnxNetwork::open((dir / "models" / "gain" / model.file_name()).string(), 2, false);
  if (!network) {
    state.SkipWithError(network.error().c_str());
    return;
  }
  // The answer is true at every step, so the callback never asks the separation to stop.
  harmalux_ml::models::Progress progress = [](float) { return true; };
  for (auto _ : state) {
    // Decoding sits inside the loop, as the FLAC writing below does, so the speed covers the whole
    // path from file to stems.
    auto input = harmalux_ml::audio::read((dir / "song.wav").string());
    auto result = model.separate(*network, input->left, input->right, progress);
    // The result has two layers, an error outside and a possibly absent value inside. Both must be
    // present before the stems are read.
    if (!result || !*result) {
      state.SkipWithError("the separation failed");
      return;
    }
    // Results and stem names run in the same order, so one index pairs the sound with its file
    // name.
    for (std::size_t s = 0; s < model.stems().size(); ++s) {
      const auto& stem = (**result)[s];
      auto written = harmalux_ml::audio::write_flac((dir / fmt::format("{}.flac", model.stems()[s])).string(), stem.left, stem.right);
      if (!written) state.SkipWithError(written.error().c_str());
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(input_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall time is needed because CPU time of the calling thread would miss the network's threads. Two
// fixed iterations handle 120 s of audio.
BENCHMARK_CAPTURE(Separate, mel_roformer, "mel_roformer")->UseRealTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK_CAPTURE(Separate, htdemucs, "htdemucs")->UseRealTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK_CAPTURE(Separate, htdemucs_6s, "htdemucs_6s")->UseRealTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

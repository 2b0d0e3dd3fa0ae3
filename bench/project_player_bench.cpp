// The reference project (bench/fixtures/reference_project.json) played live in 256-frame blocks and
// rendered offline. Live cost is reported as "rt_fraction": seconds of one core per second of audio
// (target below 0.2); offline speed as "x_realtime" (target at least 20).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/thread.h"
#include "engine/media/media_library.h"
#include "engine/render/offline_render.h"
#include "engine/project/project_player.h"
#include "reference_project.h"

namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t BLOCK = 256;

void BM_ReferenceProjectLiveBlocks(benchmark::State& state) {
  harmalux::enable_flush_denormals();  // as the output callback does
  native_engine::media::MediaLibrary media;
  reference::add_clips(media);
  auto player = native_engine::project::ProjectPlayer::build(reference::project(), media, {}, RATE, {});
  // Interleaved stereo: 2 * 256 = 512 floats for each block.
  std::vector<float> out(2 * BLOCK);
  double position = 0;
  player.start(position);
  std::int64_t blocks = 0;
  for (auto _ : state) {
    player.render(out, 2, RATE, true, position, 1.0f, {});
    benchmark::DoNotOptimize(out.data());
    // The caller keeps the play position, in seconds. A block adds 256 / 48000 = 0.00533, so one
    // pass over the 32-second project takes about 6000 blocks.
    position += static_cast<double>(BLOCK) / RATE;
    if (position >= reference::PROJECT_SECONDS) {
      position = 0;
      // The jump back to 0 breaks the run of consecutive blocks, so the player is started again at
      // the new position, as before the first block.
      player.start(position);
    }
    ++blocks;
  }
  const double audio_seconds = static_cast<double>(blocks * static_cast<std::int64_t>(BLOCK)) / RATE;
  // The rate alone would be audio seconds per second of CPU time; kInvert turns it over. Ten
  // seconds of audio made in one second of CPU time gives 0.1.
  state.counters["rt_fraction"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReferenceProjectLiveBlocks)->Unit(benchmark::kMicrosecond)->MinTime(5.0);

void BM_ReferenceProjectOffline(benchmark::State& state) {
  native_engine::media::MediaLibrary media;
  reference::add_clips(media);
  const auto spec = reference::project();
  double audio_seconds = 0;
  for (auto _ : state) {
    auto bytes = native_engine::render::render_mix(spec, media, {}, RATE, {0, reference::PROJECT_SECONDS, 2.0},
                                                   [](float) { return true; });
    benchmark::DoNotOptimize(bytes);
    // The 2.0 must match the tail in the range given to render_mix: each pass yields 32 + 2 = 34
    // seconds, so three passes count 102.
    audio_seconds += reference::PROJECT_SECONDS + 2.0;
  }
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceProjectOffline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

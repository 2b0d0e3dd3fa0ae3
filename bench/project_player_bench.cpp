// The reference project (bench/fixtures/reference_project.json) played live in 256-frame blocks and
// rendered offline. Live cost is reported as "rt_fraction": seconds of one core per second of audio
// (target below 0.2); offline speed as "x_realtime" (target at least 20).
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/thread.h"
#include "engine/audio/media_library.h"
#include "engine/audio/offline_render.h"
#include "engine/audio/project_player.h"

namespace {

constexpr std::uint32_t RATE = 48000;
constexpr double PROJECT_SECONDS = 32.0;
constexpr std::size_t BLOCK = 256;

native_engine::project::ProjectSpec reference_project() {
  std::ifstream in(std::string(HARMALUX_SOURCE_DIR) + "/bench/fixtures/reference_project.json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto value = harmalux::json::parse(text);
  if (!value) return {};
  auto spec = harmalux::json::read_as<native_engine::project::ProjectSpec>(*value);
  return spec ? std::move(*spec) : native_engine::project::ProjectSpec{};
}

// Eight seconds of stereo per clip key, at 44.1 kHz so that the player resamples: two as floats,
// two as 16-bit samples as lossy sources are kept.
void add_reference_clips(native_engine::media::MediaLibrary& media) {
  constexpr std::uint32_t clip_rate = 44100;
  constexpr std::uint64_t frames = 8 * clip_rate;
  for (int clip = 1; clip <= 4; ++clip) {
    std::vector<float> samples(frames * 2);
    std::uint32_t noise = 12345u * static_cast<std::uint32_t>(clip);
    for (std::uint64_t i = 0; i < frames; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double t = static_cast<double>(i) / clip_rate;
      const float tone = static_cast<float>(0.3 * std::sin(2 * M_PI * 110.0 * clip * t));
      const float hiss = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.1f;
      samples[2 * i] = tone + hiss;
      samples[2 * i + 1] = tone - hiss;
    }
    native_engine::media::ClipAudio audio{{}, frames, clip_rate, false};
    if (clip <= 2) {
      audio.samples = std::move(samples);
    } else {
      std::vector<std::int16_t> shorts(samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i) shorts[i] = static_cast<std::int16_t>(samples[i] * 32767.0f);
      audio.samples = std::move(shorts);
    }
    media.finish("reference-clip-" + std::to_string(clip), std::move(audio));
  }
}

void BM_ReferenceProjectLiveBlocks(benchmark::State& state) {
  harmalux::enable_flush_denormals();  // as the output callback does
  native_engine::media::MediaLibrary media;
  add_reference_clips(media);
  auto player = native_engine::project::ProjectPlayer::build(reference_project(), media, {}, RATE, {});
  std::vector<float> out(2 * BLOCK);
  double position = 0;
  player.start(position);
  std::int64_t blocks = 0;
  for (auto _ : state) {
    player.render(out, 2, RATE, true, position, 1.0f, {});
    benchmark::DoNotOptimize(out.data());
    position += static_cast<double>(BLOCK) / RATE;
    if (position >= PROJECT_SECONDS) {
      position = 0;
      player.start(position);
    }
    ++blocks;
  }
  const double audio_seconds = static_cast<double>(blocks * static_cast<std::int64_t>(BLOCK)) / RATE;
  state.counters["rt_fraction"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReferenceProjectLiveBlocks)->Unit(benchmark::kMicrosecond)->MinTime(5.0);

void BM_ReferenceProjectOffline(benchmark::State& state) {
  native_engine::media::MediaLibrary media;
  add_reference_clips(media);
  const auto spec = reference_project();
  double audio_seconds = 0;
  for (auto _ : state) {
    auto bytes = native_engine::render::render_mix(spec, media, {}, RATE, {0, PROJECT_SECONDS, 2.0},
                                                   [](float) { return true; });
    benchmark::DoNotOptimize(bytes);
    audio_seconds += PROJECT_SECONDS + 2.0;
  }
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceProjectOffline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

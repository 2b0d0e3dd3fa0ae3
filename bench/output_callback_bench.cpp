// The output callback's cost per 256-frame block at 48 kHz, with the reference project playing, 16
// live voices held on the preset synth and monitoring on. Each block is timed alone; "mean" and
// "p99_9" are the mean and 99.9th-percentile cost as a share of the block's duration (targets: 0.2
// and 0.5 of one core).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/spsc_ring.h"
#include "engine/audio/audio_state.h"
#include "engine/media/media_library.h"
#include "engine/audio/output_callback.h"
#include "engine/project/project_player.h"
#include "reference_project.h"

namespace {

using native_engine::synth::Command;
namespace audio = native_engine::audio;
namespace project = native_engine::project;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t FRAMES = 256;
constexpr double BLOCK_SECONDS = static_cast<double>(FRAMES) / RATE;
constexpr auto PROJECT_BLOCKS = static_cast<std::size_t>(reference::PROJECT_SECONDS / BLOCK_SECONDS);
constexpr std::size_t LIVE_VOICES = 16;
constexpr std::size_t PAD_PRESET = 1;  // sustains while held

void output_callback_block(benchmark::State& state) {
  auto commands = harmalux::make_spsc_ring<Command>(audio::COMMAND_SLOTS);
  auto telemetry = harmalux::make_spsc_ring<audio::Telemetry>(audio::TELEMETRY_SLOTS);
  auto updates = harmalux::make_spsc_ring<project::ProjectUpdate>(audio::UPDATE_SLOTS);
  auto retired = harmalux::make_spsc_ring<project::Retired>(audio::RETIRED_SLOTS);
  auto monitor = harmalux::make_spsc_ring<float>(8192);
  audio::LockedAudioState locked(commands.consumer, telemetry.producer, updates.consumer, retired.producer);
  locked.state.monitor = monitor.consumer;

  native_engine::media::MediaLibrary media;
  reference::add_clips(media);
  auto player = std::make_unique<project::ProjectPlayer>(
      project::ProjectPlayer::build(reference::project(), media, {}, RATE, {std::nullopt, "clip-1"}));
  if (player->lanes.size() != 16 || !player->monitor_lane) {
    state.SkipWithError("the reference project did not load");
    return;
  }
  (void)updates.producer.push(project::ProjectUpdate{project::ProjectUpdate::Player{std::move(player)}});
  (void)commands.producer.push(Command{Command::SetPreset{PAD_PRESET}});
  for (std::size_t i = 0; i < LIVE_VOICES; ++i) {
    (void)commands.producer.push(Command{Command::NoteOn{static_cast<std::uint8_t>(48 + 2 * i), 90}});
  }
  (void)commands.producer.push(Command{Command::Play{0.0}});

  std::vector<float> captured(2 * FRAMES);
  std::vector<float> buffer(2 * FRAMES);
  std::vector<double> costs;
  costs.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t block = 0;
  for (auto _ : state) {
    // The input side's share of the work: one block of a sung tone into the monitor ring.
    for (std::size_t k = 0; k < FRAMES; ++k) {
      const auto t = static_cast<double>(block * FRAMES + k) / RATE;
      captured[2 * k] = captured[2 * k + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220.0 * t));
    }
    monitor.producer.push_slice(captured);
    // Back to the start when the project's notes run out, as a user would.
    if (block > 0 && block % PROJECT_BLOCKS == 0) (void)commands.producer.push(Command{Command::Play{0.0}});

    const auto start = std::chrono::steady_clock::now();
    audio::render(locked, buffer, {harmalux::MonoClock::now(), harmalux::MonoClock::now()}, 2, RATE);
    const auto cost = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(cost);
    costs.push_back(cost / BLOCK_SECONDS);
    benchmark::DoNotOptimize(buffer.data());

    while (telemetry.consumer.try_pop()) {
    }
    ++block;
  }

  if (locked.state.synth.active_voices() != LIVE_VOICES) state.SkipWithError("live voices ended early");
  std::ranges::sort(costs);
  state.counters["mean"] = std::accumulate(costs.begin(), costs.end(), 0.0) / static_cast<double>(costs.size());
  state.counters["p99_9"] = costs[std::min(costs.size() - 1, costs.size() * 999 / 1000)];
  state.counters["max"] = costs.back();
}
BENCHMARK(output_callback_block)->Iterations(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The heaviest load the built-in synthesizer meets: all 48 voices on the three-sine "bell" preset,
// rendered in the engine's 256-frame stereo blocks. The "core" counter is the share of one core
// spent to keep up with real time at 48 kHz.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "base/thread.h"
#include "engine/synth/preset_synth.h"

namespace {

using native_engine::synth::Command;
using native_engine::synth::Synth;

constexpr float RATE = 48000.0f;
constexpr std::size_t FRAMES = 256;

void bell_voices(benchmark::State& state) {
  harmalux::enable_flush_denormals();  // as the output callback and offline renders do
  Synth synth(RATE);
  synth.apply(Command{Command::SetPreset{5}});
  for (std::uint8_t i = 0; i < Synth::VOICE_COUNT; ++i) synth.note_on(static_cast<std::uint8_t>(36 + i), 100);
  std::array<float, FRAMES * 2> block{};
  for (auto _ : state) {
    synth.render(block, 2);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  if (synth.active_voices() != Synth::VOICE_COUNT) state.SkipWithError("voices ended early");
  // Seconds of audio per block; the counter inverts to CPU time per second of audio.
  state.counters["core"] = benchmark::Counter(static_cast<double>(state.iterations()) * FRAMES / RATE,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(bell_voices);

}  // namespace

// Cost of each built-in insert per 256-frame stereo block at 48 kHz. The "budget_pct" counter is
// the percentage of the block's real-time budget (256 / 48000 s = 5.33 ms) that one block takes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/thread.h"
#include "engine/effects/insert.h"

namespace {

using native_engine::effects::Insert;
using native_engine::effects::InsertSpec;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t FRAMES = 256;
constexpr double BUDGET_SECONDS = static_cast<double>(FRAMES) / RATE;

void run_insert(benchmark::State& state, InsertSpec spec) {
  harmalux::enable_flush_denormals();  // as the output callback does
  spec.id = "bench";
  spec.enabled = true;
  // Built once, outside the timed loop, so set-up costs nothing here and the insert's state
  // carries on from block to block.
  Insert insert = Insert::build(spec, RATE);
  // A fixed seed gives each insert the same noise, which keeps the results comparable.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> source_l(FRAMES), source_r(FRAMES), l(FRAMES), r(FRAMES);
  for (std::size_t i = 0; i < FRAMES; ++i) source_l[i] = u(rng), source_r[i] = u(rng);
  for (auto _ : state) {
    // process() works in place, so each block starts from the source again; otherwise a -3 dB gain
    // would shrink its own output towards silence. The copies are part of the measured time.
    std::copy(source_l.begin(), source_l.end(), l.begin());
    std::copy(source_r.begin(), source_r.end(), r.begin());
    insert.process(l, r);
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(r.data());
  }
  // The rate flag divides the value by the measured time and the invert flag turns the result
  // over, leaving time / (blocks * budget) * 100. For 1000 blocks in 0.533 s: 0.0533 / 0.533 =
  // 0.1, inverted 10 percent.
  state.counters["budget_pct"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * BUDGET_SECONDS / 100,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

InsertSpec of(std::string type, std::map<std::string, float> params = {}) {
  InsertSpec spec;
  spec.type = std::move(type);
  spec.params = std::move(params);
  return spec;
}

InsertSpec eight_band_eq() {
  InsertSpec spec = of("eq");
  const char* kinds[] = {"highpass", "lowshelf", "peaking", "peaking",
                         "notch", "bandpass", "highshelf", "lowpass"};
  // Each band lies 2.2 times above the last: 60, 132, 290 and so on up to about 14970 Hz. A ninth
  // would pass 24 kHz, half the sample rate.
  float f = 60;
  for (const char* kind : kinds) {
    spec.eq_bands.push_back({kind, f, 3, 1, true});
    f *= 2.2f;
  }
  return spec;
}

BENCHMARK_CAPTURE(run_insert, gain, of("gain", {{"gainDb", -3}}));
BENCHMARK_CAPTURE(run_insert, eq_8_bands, eight_band_eq());
BENCHMARK_CAPTURE(run_insert, compressor, of("compressor"));
BENCHMARK_CAPTURE(run_insert, limiter, of("limiter"));
BENCHMARK_CAPTURE(run_insert, gate, of("gate"));
BENCHMARK_CAPTURE(run_insert, delay, of("delay"));
BENCHMARK_CAPTURE(run_insert, chorus, of("chorus"));
BENCHMARK_CAPTURE(run_insert, flanger, of("flanger"));
BENCHMARK_CAPTURE(run_insert, phaser_12_stages, of("phaser", {{"stages", 12}}));
BENCHMARK_CAPTURE(run_insert, tremolo, of("tremolo"));
BENCHMARK_CAPTURE(run_insert, saturation, of("saturation"));
BENCHMARK_CAPTURE(run_insert, stereo_width, of("stereoWidth"));
BENCHMARK_CAPTURE(run_insert, reverb_2s, of("reverb", {{"decaySeconds", 2}}));
// Differs from the case above in pre-delay as well as decay, so the gap between the two is not due
// to decay alone.
BENCHMARK_CAPTURE(run_insert, reverb_12s, of("reverb", {{"decaySeconds", 12}, {"preDelayMs", 200}}));

}  // namespace

// The plugin host: listing 20 CLAP bundles cold (one scanner child each) and from the scan cache,
// and what hosting adds to a plugin insert per 256-frame block beside calling the plugin directly.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "engine/plugins/clap/clap_plugin.h"
#include "engine/plugins/clap/clap_scan.h"
#include "engine/plugins/native_plugin.h"

namespace {

namespace fs = std::filesystem;
namespace clap = native_engine::plugins::clap;

constexpr int BUNDLES = 20;
constexpr std::size_t FRAMES = 256;

// A private home, cache and scanner for this process.
fs::path bench_home() {
  // The static initializer runs once, on the first call, so the folder is made and the environment
  // set a single time and later calls just return the path. It has to happen before the first scan
  // or load, which then see these variables. The process id in the name keeps two runs at once
  // apart, and remove_all clears what an earlier process with the same id left.
  static const fs::path home = [] {
    const fs::path made = fs::temp_directory_path() / fmt::format("harmalux-plugins-bench-{}", ::getpid());
    fs::remove_all(made);
    fs::create_directories(made / ".clap");
    ::setenv("HOME", made.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (made / "cache").c_str(), 1);
    ::setenv("HARMALUX_ENGINE_SCANNER", BENCH_SCANNER, 1);
    ::unsetenv("HARMALUX_ENGINE_SCAN_CACHE");
    ::unsetenv("HARMALUX_ENGINE_SCAN_IN_PROCESS");
    return made;
  }();
  return home;
}

// Twenty bundles under new names, so the cache knows none of them.
void fresh_bundles(int round) {
  const fs::path folder = bench_home() / ".clap";
  // Emptying the folder first also drops insert.clap and the bundles of earlier rounds, so a scan
  // finds exactly BUNDLES files and the size checks hold.
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < BUNDLES; ++i) {
    fs::copy_file(BENCH_CLAP, folder / fmt::format("gain-{}-{}.clap", round, i));
  }
}

void BM_ScanTwentyBundlesCold(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Rounds count from 1, so the first makes gain-1-0.clap to gain-1-19.clap and the next
    // gain-2-0.clap onward. The copying happens while the timer is paused and does not count as
    // scan time.
    fresh_bundles(++round);
    state.ResumeTiming();
    const auto found = clap::scan();
    if (found.size() != BUNDLES) state.SkipWithError("the scan missed bundles");
  }
}
BENCHMARK(BM_ScanTwentyBundlesCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScanTwentyBundlesCached(benchmark::State& state) {
  // Round 1000 is far from the cold bench's rounds 1 to 5, so the two never share a bundle name.
  fresh_bundles(1000);
  // This untimed scan fills the cache; without it the first timed pass would pay for the scanner
  // children.
  if (clap::scan().size() != BUNDLES) state.SkipWithError("the scan missed bundles");
  for (auto _ : state) benchmark::DoNotOptimize(clap::scan());
}
BENCHMARK(BM_ScanTwentyBundlesCached)->Unit(benchmark::kMillisecond);

// Stereo noise with a fixed seed, so both insert benches get the same samples. The source is kept
// apart from l and r because the host processes those in place, and refill() restores them before
// each pass; otherwise the plugin would be fed its own output again and again.
struct Block {
  std::vector<float> source_l = std::vector<float>(FRAMES);
  std::vector<float> source_r = std::vector<float>(FRAMES);
  std::vector<float> l = std::vector<float>(FRAMES);
  std::vector<float> r = std::vector<float>(FRAMES);
  Block() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (std::size_t i = 0; i < FRAMES; ++i) source_l[i] = u(rng), source_r[i] = u(rng);
  }
  void refill() {
    std::copy(source_l.begin(), source_l.end(), l.begin());
    std::copy(source_r.begin(), source_r.end(), r.begin());
  }
};

// Gives null when the plugin does not load, which callers must check. The copy overwrites because
// more than one bench comes here, and copy_file throws on an existing target by default.
std::unique_ptr<native_engine::plugins::NativePlugin> load_gain() {
  bench_home();
  fs::copy_file(BENCH_CLAP, bench_home() / ".clap" / "insert.clap", fs::copy_options::overwrite_existing);
  auto plugin = native_engine::plugins::load("clap:harmalux.test.gain", 48000, std::nullopt);
  return plugin ? std::move(*plugin) : nullptr;
}

// Through the host, as the player calls an insert.
void BM_InsertThroughTheHost(benchmark::State& state) {
  harmalux::enable_flush_denormals();
  auto plugin = load_gain();
  if (!plugin) return state.SkipWithError("the plugin did not load");
  Block block;
  for (auto _ : state) {
    block.refill();
    plugin->process(block.l, block.r);
    benchmark::DoNotOptimize(block.l.data());
  }
}
BENCHMARK(BM_InsertThroughTheHost);

// Empty event lists for the direct call: the input list reports zero events, and the output list
// accepts what the plugin pushes and keeps none of it.
std::uint32_t no_events(const clap::abi::InputEvents*) { return 0; }
const clap::abi::EventHeader* no_event(const clap::abi::InputEvents*, std::uint32_t) { return nullptr; }
bool drop_event(const clap::abi::OutputEvents*, const clap::abi::EventHeader*) { return true; }

// The plugin's own process function on the same buffers, with nothing around it.
void BM_InsertCalledDirectly(benchmark::State& state) {
  harmalux::enable_flush_denormals();
  auto plugin = load_gain();
  if (!plugin) return state.SkipWithError("the plugin did not load");
  Block block;
  plugin->process(block.l, block.r);  // starts processing
  // The cast is unchecked and relies on load_gain() asking for a "clap:" plugin. The pointer is
  // borrowed, so plugin must outlive the loop.
  const auto* instance = static_cast<clap::Instance*>(plugin->control().get())->plugin();
  std::vector<float> out_l(FRAMES), out_r(FRAMES);
  // These raw pointers stay valid through the loop because refill() copies into the vectors
  // without resizing them.
  float* inputs[2] = {block.l.data(), block.r.data()};
  float* outputs[2] = {out_l.data(), out_r.data()};
  const clap::abi::AudioBuffer in{inputs, nullptr, 2, 0, 0};
  clap::abi::AudioBuffer out{outputs, nullptr, 2, 0, 0};
  const clap::abi::InputEvents in_events{nullptr, &no_events, &no_event};
  const clap::abi::OutputEvents out_events{nullptr, &drop_event};
  clap::abi::Process process{0, FRAMES, nullptr, &in, &out, 1, 1, &in_events, &out_events};
  for (auto _ : state) {
    block.refill();
    instance->process(instance, &process);
    // CLAP wants the steady time to move on by at least the frames processed, so successive calls
    // see 0, 256, 512 and so on.
    process.steady_time += FRAMES;
    benchmark::DoNotOptimize(out_l.data());
  }
}
BENCHMARK(BM_InsertCalledDirectly);

}  // namespace

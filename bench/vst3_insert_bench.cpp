// What hosting adds to a VST3 insert per 256-frame block with 64 parameter changes, beside calling
// the plugin's own process directly with the same records.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/thread.h"
#include "engine/plugins/vst3/vst3_host_objects.h"
#include "engine/plugins/vst3/vst3_instance.h"
#include "engine/plugins/vst3/vst3_plugin.h"
#include "engine/plugins/vst3/vst3_scan.h"

namespace {

namespace vst3 = native_engine::plugins::vst3;
// The host path and the direct path both use blocks of this size, so their times per iteration can
// be compared.
constexpr std::size_t FRAMES = 256;
const std::string GAIN = "vst3:48A1B2C300000000000000000A0B0CFF";

// The scan's result is thrown away: what decides is whether the load by id then succeeds. A failed
// load comes back as null, which both benchmarks turn into a skip.
std::unique_ptr<vst3::Vst3Plugin> load_gain() {
  static_cast<void>(vst3::scan_bundle(BENCH_VST3));
  auto plugin = vst3::Vst3Plugin::load(GAIN, 48000);
  return plugin ? std::move(*plugin) : nullptr;
}

void BM_Vst3InsertThroughTheHost(benchmark::State& state) {
  auto plugin = load_gain();
  if (!plugin) return state.SkipWithError("the plugin does not load");
  auto control = plugin->control();
  // Prepared once, before the timed loop, for the one parameter that the loop changes.
  control->prepare_automation(2);
  std::vector<float> left(FRAMES, 0.1f), right(FRAMES, 0.1f);
  // The mark holds just for the loop and is taken off again because later benchmarks may run on
  // this same thread.
  harmalux::mark_audio_thread(true);
  for (auto _ : state) {
    // The values climb from 20 to 6320 in steps of 100, all for parameter 2 and all ahead of the
    // single process call, so one iteration is 64 changes plus one block.
    for (int i = 0; i < 64; ++i) control->set_param(2, 20.0f + static_cast<float>(i * 100));
    plugin->process(left, right);
    benchmark::DoNotOptimize(left.data());
  }
  harmalux::mark_audio_thread(false);
}
BENCHMARK(BM_Vst3InsertThroughTheHost);

// The plugin's process called straight, with 64 changes already in place and the buffers ready.
void BM_Vst3ProcessDirectly(benchmark::State& state) {
  auto plugin = load_gain();
  if (!plugin) return state.SkipWithError("the plugin does not load");
  // Reaches behind the control interface to the plugin's own processor. The cast is unchecked and
  // relies on a loaded VST3 plugin's control being an Instance.
  auto* instance = static_cast<vst3::Instance*>(plugin->control().get());
  auto changes = vst3::make<vst3::ParameterChanges>();
  auto events = vst3::make<vst3::EventList>();
  std::vector<float> in_left(FRAMES, 0.1f), in_right(FRAMES, 0.1f), out_left(FRAMES), out_right(FRAMES);
  float* inputs[2] = {in_left.data(), in_right.data()};
  float* outputs[2] = {out_left.data(), out_right.data()};
  vst3::abi::AudioBusBuffers in{2, 0, inputs};
  vst3::abi::AudioBusBuffers out{2, 0, outputs};
  vst3::abi::ProcessData data{0, 0, FRAMES, 1, 1, &in, &out, changes.get(), nullptr, events.get(), nullptr, nullptr};
  instance->processor()->setProcessing(true);
  for (auto _ : state) {
    // Without the clear the list would grow by 64 with each iteration. Clearing and refilling are
    // inside the measured time; the values run from 0 to 63/64.
    changes->clear();
    for (std::uint32_t i = 0; i < 64; ++i) changes->push({2, i / 64.0});
    instance->processor()->process(data);
    benchmark::DoNotOptimize(out_left.data());
  }
  instance->processor()->setProcessing(false);
}
BENCHMARK(BM_Vst3ProcessDirectly);

}  // namespace

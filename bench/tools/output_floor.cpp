// The output before the engine does anything: the device layer's output on the default PulseAudio
// sink, filled with silence at the engine's buffer size, for SECONDS (10 by default). Prints this
// process's CPU, the floor under the app's idle figure, and the blocks asked for late by the rule
// the engine's "stats" counts xruns with (more than 1.5 block times after the one before), the
// floor under the soak's figure.
//   output_floor [SECONDS]   (HARMALUX_ENGINE_FRAMES chooses the buffer size, 128 by default)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/pulse_host.h"

using namespace std::chrono_literals;

namespace {

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
  const char* frames_text = std::getenv("HARMALUX_ENGINE_FRAMES");
  const auto frames = static_cast<std::uint32_t>(frames_text ? std::max(16, std::atoi(frames_text)) : 128);
  auto host = native_engine::platform::make_pulse_host();
  const auto device = host->default_output();
  if (!device) {
    fmt::print(stderr, "no default output\n");
    return 1;
  }
  const auto config = host->default_output_config(*device);
  if (!config) {
    fmt::print(stderr, "{}\n", config.error());
    return 1;
  }
  const native_engine::platform::StreamSpec spec{config->channels, config->sample_rate, frames};
  const auto late_after = std::chrono::duration_cast<harmalux::MonoClock::duration>(
      std::chrono::duration<double>(1.5 * frames / config->sample_rate));
  std::atomic<bool> counting{false};
  std::atomic<std::uint64_t> late{0};
  std::optional<harmalux::Instant> last;
  auto stream = host->open_output(
      device, spec,
      [&](std::span<float> out, const native_engine::platform::OutputTimestamps& at) {
        std::ranges::fill(out, 0.0f);
        if (last && at.callback - *last > late_after && counting.load(std::memory_order_relaxed)) {
          late.fetch_add(1, std::memory_order_relaxed);
        }
        last = at.callback;
      },
      [](const std::string& error) { fmt::print(stderr, "output failed: {}\n", error); });
  if (!stream || !(*stream)->start()) {
    fmt::print(stderr, "the output did not open\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);  // the first callback may take 2 s on an idle sink
  counting = true;
  const double before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(length);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("the output alone, silence at {} frames for {:.0f} s: {:.2f} % of one core, {} blocks asked for late\n",
             frames, seconds, 100.0 * (process_cpu_seconds() - before) / seconds, late.load());
  return 0;
}

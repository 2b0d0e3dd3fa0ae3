// What the always-open output costs before the engine does anything: the device layer's output on
// the default PulseAudio sink, filled with silence at the engine's buffer size, and this process's
// CPU over ten seconds. The app's idle figure stands on this floor.
//   output_floor   (HARMALUX_ENGINE_FRAMES chooses the buffer size, 128 by default)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

int main() {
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
  auto stream = host->open_output(
      device, spec, [](std::span<float> out, const native_engine::platform::OutputTimestamps&) { std::ranges::fill(out, 0.0f); },
      [](const std::string& error) { fmt::print(stderr, "output failed: {}\n", error); });
  if (!stream || !(*stream)->start()) {
    fmt::print(stderr, "the output did not open\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);  // the first callback may take 2 s on an idle sink
  const double before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("the output alone, silence at {} frames: {:.2f} % of one core\n", frames,
             100.0 * (process_cpu_seconds() - before) / seconds);
  return 0;
}

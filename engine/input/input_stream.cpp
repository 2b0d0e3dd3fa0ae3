/*
 * Turns a device choice into a running input stream and a description of it. open picks the
 * device, takes its default format and hands the device layer a callback that owns the taps. That
 * callback and open share one atomic latency value: the callback writes it for every buffer, open
 * reads it once after a short wait. A step that fails returns a text at once, so later steps can
 * rely on the earlier ones.
 */
#include "engine/input/input_stream.h"

#include <atomic>
#include <chrono>
#include <ranges>
#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/audio/buffer_frames.h"
#include "platform/audio/device_names.h"
#include "platform/audio/pulse_host.h"

namespace native_engine::input {
namespace {

using namespace std::chrono_literals;
using Duration = harmalux::MonoClock::duration;

std::vector<platform::AudioDevice> inputs_of(const std::vector<platform::AudioDevice>& devices) {
  std::vector<platform::AudioDevice> inputs;
  for (const auto& device : devices) {
    if (device.input) inputs.push_back(device);
  }
  return inputs;
}

// The returned callback owns the taps and shares the latency cell. It is mutable because
// take_buffer advances the counters and rings inside the taps.
platform::InputDataCallback data_callback(std::uint16_t channels, std::shared_ptr<std::atomic<float>> latency,
                                          InputTaps taps) {
  return [channels, latency = std::move(latency), taps = std::move(taps)](
             std::span<const float> buffer, const platform::InputTimestamps& stamps) mutable {
    // Stamps in the wrong order count as no lag. A callback at 105 ms for audio captured at 100 ms
    // gives 5 ms.
    const Duration lag = stamps.callback > stamps.capture ? stamps.callback - stamps.capture : Duration::zero();
    latency->store(std::chrono::duration<float, std::milli>(lag).count(), std::memory_order_relaxed);
    const harmalux::Instant now = harmalux::MonoClock::now();
    // Only the difference between the device's stamps is used, so their origin need not match
    // MonoClock's. The test keeps the result from falling before the clock's epoch.
    const harmalux::Instant at = now.time_since_epoch() >= lag ? now - lag : now;
    taps.take_buffer(buffer, channels, at);
  };
}

}  // namespace

std::expected<OpenedInput, std::string> open(platform::AudioHost& host, const std::optional<std::string>& device,
                                             std::uint32_t frames, InputTaps taps) {
  auto devices = host.devices();
  if (!devices) return std::unexpected("No audio inputs: " + devices.error());
  const std::vector<platform::AudioDevice> inputs = inputs_of(*devices);

  std::optional<platform::AudioDevice> chosen;
  // A named input that is absent is an error; the default input is used only when no name was
  // given.
  if (device) {
    if (auto found = std::ranges::find(inputs, *device, &platform::AudioDevice::name); found != inputs.end()) {
      chosen = *found;
    }
  } else {
    chosen = host.default_input();
  }
  if (!chosen) return std::unexpected(std::string("That audio input is not available"));

  const auto config = host.default_input_config(*chosen);
  if (!config) return std::unexpected("The input has no usable format: " + config.error());
  const platform::StreamSpec spec{config->channels, config->sample_rate,
                                  platform::buffer_frames(frames, config->buffer_range)};

  // Shared because the callback goes on writing it after this function has returned.
  auto latency = std::make_shared<std::atomic<float>>(0.0f);
  auto stream = host.open_input(chosen, spec, data_callback(spec.channels, latency, std::move(taps)),
                                [](const std::string& text) { harmalux::log::failure("input", "{}", text); });
  if (!stream) return std::unexpected("Could not open the input: " + stream.error());
  if (auto started = (*stream)->start(); !started) {
    return std::unexpected("Could not start the input: " + started.error());
  }

  // Long enough for the first buffers to measure the latency.
  std::this_thread::sleep_for(20ms);
  auto names = inputs | std::views::transform(&platform::AudioDevice::name);
  // The latency is a snapshot: lags measured later do not reach this InputInfo.
  return OpenedInput{std::move(*stream),
                     InputInfo{chosen->name, {names.begin(), names.end()}, spec.sample_rate,
                               latency->load(std::memory_order_relaxed), spec.channels}};
}

std::vector<std::string> input_device_names(platform::AudioHost& host) {
  return platform::device_names(host, &platform::AudioDevice::input);
}

std::vector<std::string> input_device_names() { return input_device_names(*platform::default_host()); }

}  // namespace native_engine::input

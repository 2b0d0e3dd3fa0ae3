/*
 * Answers device questions from what the audio host reports; the overloads without a host argument
 * ask the platform's default host, and the output list is the general capability filter applied to
 * the output flag.
 */
#include "engine/audio/device_names.h"

#include "platform/audio/pulse_host.h"

namespace native_engine::audio {

std::optional<std::string> default_output_name(platform::AudioHost& host) {
  if (auto device = host.default_output()) return device->name;
  return std::nullopt;
}

std::optional<std::string> default_output_name() { return default_output_name(*platform::default_host()); }

std::vector<std::string> device_names(platform::AudioHost& host, bool platform::AudioDevice::* capable) {
  std::vector<std::string> names;
  if (auto devices = host.devices()) {
    for (const auto& device : *devices) {
      // The member pointer chooses which flag is read, so one loop serves outputs and inputs
      // alike.
      if (device.*capable) names.push_back(device.name);
    }
  }
  return names;
}

std::vector<std::string> output_device_names(platform::AudioHost& host) {
  return device_names(host, &platform::AudioDevice::output);
}

std::vector<std::string> output_device_names() { return output_device_names(*platform::default_host()); }

}  // namespace native_engine::audio

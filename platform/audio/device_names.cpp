/*
 * Answers name queries by asking an AudioHost anew on each call; the overloads without a host use
 * default_host().
 */
#include "platform/audio/device_names.h"

#include "platform/audio/pulse_host.h"

namespace native_engine::platform {

std::optional<std::string> default_output_name(AudioHost& host) {
  if (auto device = host.default_output()) return device->name;
  return std::nullopt;
}

std::optional<std::string> default_output_name() { return default_output_name(*default_host()); }

std::vector<std::string> device_names(AudioHost& host, bool AudioDevice::* capable) {
  std::vector<std::string> names;
  // The error text of a failed listing is dropped, so callers cannot tell it from a host without
  // matching devices.
  if (auto devices = host.devices()) {
    for (const auto& device : *devices) {
      // The member pointer picks which flag is tested, so one loop serves both directions.
      if (device.*capable) names.push_back(device.name);
    }
  }
  return names;
}

std::vector<std::string> output_device_names(AudioHost& host) {
  return device_names(host, &AudioDevice::output);
}

std::vector<std::string> output_device_names() { return output_device_names(*default_host()); }

}  // namespace native_engine::platform

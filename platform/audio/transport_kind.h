#pragma once
// How a device is connected, as a four-character transport code (most significant byte first) and
// the label the status window shows for it. PulseAudio has no such code: it is read from a device's
// properties (its bus, API, form factor and class).

#include <pulse/proplist.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace native_engine::platform {

constexpr std::uint32_t four_char_code(std::string_view code) {
  std::uint32_t value = 0;
  for (const char c : code.substr(0, 4)) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// "Built-in", "USB", "Bluetooth"...; "Other" for any code it does not know, 0 included.
std::string_view transport_kind(std::uint32_t code);

// The transport code of a device with these properties; 0 when they name no known transport, none
// when there are no properties to read.
std::optional<std::uint32_t> transport_code(const pa_proplist* properties);

}  // namespace native_engine::platform

/*
 * Maps PulseAudio device properties to a transport code, and a code to its label. The two
 * directions are independent: the table also labels codes that the property checks never produce.
 * Those checks run from the most telling property to the vaguest, and the first match wins, so
 * their order decides the result.
 */
#include "platform/audio/transport_kind.h"

#include <array>
#include <utility>

namespace native_engine::platform {

namespace {

// Three-letter codes need their trailing space: "usb " packs to 0x75736220, while "usb" would give
// 0x757362 and match nothing. Several codes may share a label.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 16> kKinds{{
    {four_char_code("bltn"), "Built-in"},
    {four_char_code("1394"), "FireWire"},
    {four_char_code("usb "), "USB"},
    {four_char_code("blue"), "Bluetooth"},
    {four_char_code("blea"), "Bluetooth"},
    {four_char_code("virt"), "Virtual"},
    {four_char_code("dprt"), "DisplayPort"},
    {four_char_code("airp"), "AirPlay"},
    {four_char_code("avb "), "AVB"},
    {four_char_code("thun"), "Thunderbolt"},
    {four_char_code("pci "), "PCI"},
    {four_char_code("aggr"), "Aggregate"},
    {four_char_code("grup"), "Aggregate"},
    {four_char_code("ccwd"), "Continuity"},
    {four_char_code("cont"), "Continuity"},
    {four_char_code("hdmi"), "HDMI"},
}};

// A missing property becomes an empty view, which fails every comparison below without a null
// check. The view borrows the list's memory.
std::string_view property(const pa_proplist* properties, const char* key) {
  const char* value = pa_proplist_gets(properties, key);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string_view transport_kind(std::uint32_t code) {
  for (const auto& [known, kind] : kKinds) {
    if (known == code) return kind;
  }
  return "Other";
}

std::optional<std::uint32_t> transport_code(const pa_proplist* properties) {
  if (properties == nullptr) return std::nullopt;
  const std::string_view device_class = property(properties, PA_PROP_DEVICE_CLASS);
  const std::string_view bus = property(properties, PA_PROP_DEVICE_BUS);
  const std::string_view api = property(properties, PA_PROP_DEVICE_API);
  const std::string_view profile = property(properties, PA_PROP_DEVICE_PROFILE_NAME);
  const std::string_view form_factor = property(properties, PA_PROP_DEVICE_FORM_FACTOR);

  // A monitor captures what a sink plays, whatever carries that sink's sound.
  if (device_class == "monitor") return four_char_code("virt");
  // Compared with 1 because libpulse returns a negative number on error, which would otherwise
  // count as true.
  if (pa_proplist_contains(properties, "combine.slaves") == 1) return four_char_code("aggr");
  if (bus == "bluetooth" || api == "bluez") return four_char_code("blue");
  // Buses outside the computer come before the profile check, so a USB device with an "hdmi"
  // profile stays USB.
  if (bus == "usb") return four_char_code("usb ");
  if (bus == "firewire" || bus == "ieee1394") return four_char_code("1394");
  if (bus == "thunderbolt") return four_char_code("thun");
  // A graphics card's or an on-board output to a display: ALSA names both kinds of port "hdmi".
  if (profile.find("hdmi") != std::string_view::npos) return four_char_code("hdmi");
  // Tested before the bus, since a built-in sound card may also sit on PCI: "internal" with "pci"
  // gives "bltn".
  if (form_factor == "internal") return four_char_code("bltn");
  if (bus == "pci") return four_char_code("pci ");
  if (device_class == "abstract" || device_class == "filter") return four_char_code("virt");
  // Properties were there but matched nothing, unlike the none returned for a null list.
  return 0;
}

}  // namespace native_engine::platform

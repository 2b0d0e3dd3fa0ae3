// The device tab's record built from what the system says, the transport labels and how a device's
// PulseAudio properties name its transport. The live server is in system_audio_audio_test.cpp.

#include <gtest/gtest.h>

#include <pulse/proplist.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_devices.h"
#include "platform/audio/transport_kind.h"

namespace native_engine::platform {
namespace {

TEST(TransportKind, EveryCodeReadsAsItsLabelAndAnyOtherAsOther) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"bltn", "Built-in"},  {"1394", "FireWire"}, {"usb ", "USB"},         {"blue", "Bluetooth"},
      {"blea", "Bluetooth"}, {"virt", "Virtual"},  {"dprt", "DisplayPort"}, {"airp", "AirPlay"},
      {"avb ", "AVB"},       {"thun", "Thunderbolt"}, {"pci ", "PCI"},      {"aggr", "Aggregate"},
      {"grup", "Aggregate"}, {"ccwd", "Continuity"},  {"cont", "Continuity"}, {"hdmi", "HDMI"},
      // Compared whole: one character off, reversed bytes, or nothing at all is "Other".
      {"usb_", "Other"},     {"nltb", "Other"},    {std::string(4, '\0'), "Other"},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(transport_kind(four_char_code(code)), kind) << code;
  }
  EXPECT_EQ(four_char_code("bltn"), 0x626C746Eu);  // most significant byte first
}

TEST(TransportKind, PropertiesNameTheTransport) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> properties;
    std::string kind;
  };
  const std::vector<Case> cases{
      {{{"device.class", "abstract"}}, "Virtual"},                              // a null sink
      {{{"device.class", "monitor"}, {"device.bus", "usb"}}, "Virtual"},        // a monitor, whatever it hears
      {{{"device.class", "filter"}, {"combine.slaves", "a,b"}}, "Aggregate"},  // a combined sink
      {{{"device.class", "filter"}}, "Virtual"},                                // remap, echo cancelling
      {{{"device.class", "sound"}, {"device.bus", "usb"}, {"device.form_factor", "internal"}}, "USB"},
      {{{"device.bus", "bluetooth"}}, "Bluetooth"},
      {{{"device.api", "bluez"}}, "Bluetooth"},
      {{{"device.bus", "firewire"}}, "FireWire"},
      {{{"device.bus", "pci"}, {"device.profile.name", "hdmi-stereo-extra1"}}, "HDMI"},
      {{{"device.bus", "pci"}, {"device.form_factor", "internal"}}, "Built-in"},
      {{{"device.bus", "pci"}}, "PCI"},
      {{{"device.class", "sound"}}, "Other"},
      {{}, "Other"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> list(pa_proplist_new(), &pa_proplist_free);
    for (const auto& [key, value] : c.properties) pa_proplist_sets(list.get(), key, value);
    const auto code = transport_code(list.get());
    ASSERT_TRUE(code);
    EXPECT_EQ(transport_kind(*code), c.kind) << (c.properties.empty() ? "none" : c.properties.front().second);
  }
  EXPECT_FALSE(transport_code(nullptr));
}

SystemDevice sink(std::string id, std::string name, std::optional<std::uint32_t> transport, OutputLevel level) {
  return {std::move(id), std::move(name), true, transport, level};
}

SystemDevice source(std::string id, std::string name, std::optional<std::uint32_t> transport) {
  return {std::move(id), std::move(name), false, transport, std::nullopt};
}

const std::uint32_t USB = four_char_code("usb ");
const std::uint32_t VIRTUAL = four_char_code("virt");

TEST(AudioDevicesOf, JoinsTheEnginesNamesWithTheSystemsKindsDefaultsAndLevel) {
  const SystemAudioSnapshot system{
      {sink("usb_out", "Desk", USB, {0.25f, true}), sink("null_out", "Spare", VIRTUAL, {1.0f, false}),
       source("usb_in", "Desk", USB), source("null_out.monitor", "Monitor of Spare", VIRTUAL),
       source("mystery", "Mystery", std::nullopt)},
      "Spare",
      "Desk"};
  const EngineDevices engine{"Desk", {"Desk", "Spare", "Elsewhere"}, {"Desk", "Monitor of Spare", "Mystery"}, true};
  const AudioDevices devices = audio_devices_of(system, engine);
  using Row = AudioDevices::Device;
  EXPECT_EQ(devices.outputs, (std::vector<Row>{{"Desk", "USB"}, {"Spare", "Virtual"}, {"Elsewhere", ""}}));
  EXPECT_EQ(devices.inputs, (std::vector<Row>{{"Desk", "USB"}, {"Monitor of Spare", "Virtual"}, {"Mystery", ""}}));
  EXPECT_EQ(devices.output, "Spare");
  EXPECT_EQ(devices.input, "Desk");
  EXPECT_TRUE(devices.follows_default);
  EXPECT_EQ(devices.volume, 0.25f);
  EXPECT_EQ(devices.muted, true);
  EXPECT_TRUE(devices.system_wide);
  EXPECT_EQ(to_json(devices),
            R"({"outputs":[{"name":"Desk","kind":"USB"},{"name":"Spare","kind":"Virtual"},)"
            R"({"name":"Elsewhere","kind":""}],"inputs":[{"name":"Desk","kind":"USB"},)"
            R"({"name":"Monitor of Spare","kind":"Virtual"},{"name":"Mystery","kind":""}],)"
            R"("output":"Spare","followsDefault":true,"input":"Desk","volume":0.25,"muted":true,"systemWide":true})");
}

TEST(AudioDevicesOf, FallsBackWhenTheSystemSaysLittle) {
  // No devices at all: empty kinds, no level, no input, and the engine's output as the output.
  const AudioDevices bare = audio_devices_of({}, {"Desk", {"Desk"}, {"Mic"}, false});
  EXPECT_EQ(bare.outputs, (std::vector<AudioDevices::Device>{{"Desk", ""}}));
  EXPECT_EQ(bare.inputs, (std::vector<AudioDevices::Device>{{"Mic", ""}}));
  EXPECT_EQ(bare.output, "Desk");
  EXPECT_FALSE(bare.input);
  EXPECT_FALSE(bare.volume);
  EXPECT_FALSE(bare.muted);
  EXPECT_EQ(to_json(bare),
            R"({"outputs":[{"name":"Desk","kind":""}],"inputs":[{"name":"Mic","kind":""}],"output":"Desk",)"
            R"("followsDefault":false,"input":null,"volume":null,"muted":null,"systemWide":true})");

  // Without an engine and without a readable default output the output is empty.
  EXPECT_EQ(audio_devices_of({}, {}).output, "");

  // Two devices of one name: the level is the first output's, the kind the last listing's. An input
  // that bears the engine's output name gives no level.
  const SystemAudioSnapshot twins{{sink("a", "Twin", USB, {0.5f, false}), sink("b", "Twin", VIRTUAL, {0.9f, true}),
                                   source("c", "Lone", USB)},
                                  std::nullopt,
                                  std::nullopt};
  const AudioDevices doubled = audio_devices_of(twins, {"Twin", {"Twin"}, {}, true});
  EXPECT_EQ(doubled.outputs.front().kind, "Virtual");
  EXPECT_EQ(doubled.volume, 0.5f);
  EXPECT_EQ(doubled.muted, false);
  const AudioDevices from_input = audio_devices_of(twins, {"Lone", {}, {"Lone"}, true});
  EXPECT_FALSE(from_input.volume);
  EXPECT_FALSE(from_input.muted);

  // A level that is not finite is written as null, as every float of these replies.
  AudioDevices odd = bare;
  odd.volume = std::numeric_limits<float>::quiet_NaN();
  odd.muted = false;
  EXPECT_NE(to_json(odd).find(R"("volume":null,"muted":false)"), std::string::npos);
}

TEST(FindSystemDevice, MatchesWholeNamesOfOneDirectionOnly) {
  const std::vector<SystemDevice> devices{source("in", "Card", USB), sink("out", "Card", USB, {}),
                                          sink("out2", "Card", VIRTUAL, {})};
  ASSERT_NE(find_system_device(devices, "Card", true), nullptr);
  EXPECT_EQ(find_system_device(devices, "Card", true)->id, "out");
  EXPECT_EQ(find_system_device(devices, "Card", false)->id, "in");
  for (const char* other : {"card", "Card ", " Card", "Car", ""}) {
    EXPECT_EQ(find_system_device(devices, other, true), nullptr) << other;
  }
}

}  // namespace
}  // namespace native_engine::platform

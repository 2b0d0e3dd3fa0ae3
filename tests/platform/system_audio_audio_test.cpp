// The system's audio settings on the private test server: a third null sink of the test's own (a
// USB one, by its properties) beside test_out_a and test_out_b. Every test puts the server's default
// sink and source back, since other audio tests rely on them.

#include <gtest/gtest.h>

#include <string>

#include "platform/audio/audio_devices.h"
#include "platform/audio/device_names.h"
#include "platform/audio/pulse_host.h"
#include "platform/audio/system_audio.h"
#include "run_program.h"
#include "scoped_sink.h"

namespace native_engine::platform {
namespace {

using harmalux::testing::run_program;
using harmalux::testing::ScopedSink;

constexpr const char* SINK = "sysaudio_desk";
constexpr const char* NAME = "Desk Speakers";
constexpr const char* MONITOR = "Monitor of Desk Speakers";

std::string pactl(const std::string& what, const std::string& of = {}) {
  auto out = of.empty() ? run_program({"pactl", what}) : run_program({"pactl", what, of});
  EXPECT_TRUE(out) << "pactl " << what;
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class SystemAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sink.module.empty());
    default_source = pactl("get-default-source");
  }
  void TearDown() override {
    run_program({"pactl", "set-default-sink", "test_out_a"});
    run_program({"pactl", "set-default-source", default_source});
  }

  ScopedSink sink{SINK, NAME, "device.bus=usb"};
  std::string default_source;
};

TEST_F(SystemAudio, ListsEveryDeviceWithItsKindAndTheDefaults) {
  ASSERT_TRUE(run_program({"pactl", "set-default-source", "test_out_b.monitor"}));
  const auto devices = system_devices();
  const auto find = [&](const char* name, bool output) { return find_system_device(devices, name, output); };
  for (const auto* name : {"Test_Output_A", "Test_Output_B", NAME}) {
    ASSERT_NE(find(name, true), nullptr) << name;
    EXPECT_FALSE(find(name, false)) << name;
  }
  ASSERT_NE(find(MONITOR, false), nullptr);
  EXPECT_EQ(find(NAME, true)->id, SINK);
  EXPECT_EQ(find(MONITOR, false)->id, std::string(SINK) + ".monitor");
  EXPECT_EQ(find(NAME, true)->level, (OutputLevel{1.0f, false}));
  EXPECT_FALSE(find(MONITOR, false)->level);

  // The engine's own device names, with the kind of each.
  auto host = make_pulse_host();
  const EngineDevices engine{"Test_Output_A", output_device_names(*host), device_names(*host, &AudioDevice::input),
                             true};
  const AudioDevices read = read_audio_devices(engine);
  ASSERT_EQ(read.outputs.size(), engine.output_names.size());
  ASSERT_EQ(read.inputs.size(), engine.input_names.size());
  const auto kind_of = [](const std::vector<AudioDevices::Device>& rows, const std::string& name) {
    for (const auto& row : rows) {
      if (row.name == name) return row.kind;
    }
    return std::string("absent");
  };
  EXPECT_EQ(kind_of(read.outputs, "Test_Output_A"), "Virtual");
  EXPECT_EQ(kind_of(read.outputs, "Test_Output_B"), "Virtual");
  EXPECT_EQ(kind_of(read.outputs, NAME), "USB");
  EXPECT_EQ(kind_of(read.inputs, MONITOR), "Virtual");
  EXPECT_EQ(kind_of(read.inputs, "Monitor of Test_Output_A"), "Virtual");
  EXPECT_EQ(read.output, "Test_Output_A");
  EXPECT_EQ(read.input, "Monitor of Test_Output_B");
  EXPECT_EQ(read.volume, 1.0f);
  EXPECT_EQ(read.muted, false);
  EXPECT_TRUE(read.system_wide);
}

TEST_F(SystemAudio, ChosenDefaultsBecomeTheServersDefaults) {
  ASSERT_TRUE(set_system_default_device(false, NAME));
  EXPECT_EQ(pactl("get-default-sink"), SINK);
  EXPECT_EQ(system_default_device(false), NAME);

  ASSERT_TRUE(set_system_default_device(true, MONITOR));
  EXPECT_EQ(pactl("get-default-source"), std::string(SINK) + ".monitor");
  EXPECT_EQ(system_default_device(true), MONITOR);

  ASSERT_TRUE(set_system_default_device(false, "Test_Output_B"));
  EXPECT_EQ(pactl("get-default-sink"), "test_out_b");
  EXPECT_EQ(read_audio_devices({}).output, "Test_Output_B");

  // A name is looked up in the direction being set, and whole: the default stays as it was.
  struct Case {
    bool input;
    std::string name;
  };
  for (const Case& c : {Case{true, NAME}, Case{false, MONITOR}, Case{false, "desk speakers"},
                        Case{false, "Desk Speakers "}, Case{false, ""}}) {
    const auto set = set_system_default_device(c.input, c.name);
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error(), "That device is gone") << c.name;
  }
  EXPECT_EQ(pactl("get-default-sink"), "test_out_b");
  EXPECT_EQ(pactl("get-default-source"), std::string(SINK) + ".monitor");
}

TEST_F(SystemAudio, VolumeAndMuteAreSetClampedAndReadBack) {
  const auto level = [] { return system_device_named(NAME, true).value_or(SystemDevice{}).level; };
  // pactl shows each channel's raw volume, 65536 being the server's normal volume (100%).
  struct Case {
    float level;
    float read;
    std::string raw;
  };
  for (const Case& c : {Case{0.5f, 0.5f, "32768"}, Case{1.5f, 1.0f, "65536"}, Case{-0.2f, 0.0f, "0"},
                        Case{0.25f, 0.25f, "16384"}}) {
    ASSERT_TRUE(set_system_volume(NAME, c.level)) << c.level;
    ASSERT_TRUE(level()) << c.level;
    EXPECT_NEAR(level()->volume, c.read, 1e-4f) << c.level;
    const std::string shown = pactl("get-sink-volume", SINK);
    EXPECT_NE(shown.find("front-left: " + c.raw + " /"), std::string::npos) << shown;
    EXPECT_NE(shown.find("front-right: " + c.raw + " /"), std::string::npos) << shown;
  }

  // The balance between channels is kept; the louder channel takes the level.
  ASSERT_TRUE(run_program({"pactl", "set-sink-volume", SINK, "100%", "50%"}));
  ASSERT_TRUE(set_system_volume(NAME, 0.5f));
  const std::string balanced = pactl("get-sink-volume", SINK);
  EXPECT_NE(balanced.find("front-left: 32768 /"), std::string::npos) << balanced;
  EXPECT_NE(balanced.find("front-right: 16384 /"), std::string::npos) << balanced;
  // Also through silence, which holds no balance of its own.
  ASSERT_TRUE(set_system_volume(NAME, 0.0f));
  ASSERT_TRUE(set_system_volume(NAME, 1.0f));
  const std::string back = pactl("get-sink-volume", SINK);
  EXPECT_NE(back.find("front-left: 65536 /"), std::string::npos) << back;
  EXPECT_NE(back.find("front-right: 32768 /"), std::string::npos) << back;

  // A level boosted above normal shows as full and stays until the user moves the slider down.
  ASSERT_TRUE(run_program({"pactl", "set-sink-volume", SINK, "150%"}));
  EXPECT_NEAR(level()->volume, 1.0f, 1e-4f);
  ASSERT_TRUE(set_system_volume(NAME, 1.0f));
  EXPECT_NE(pactl("get-sink-volume", SINK).find("front-left: 98304 /"), std::string::npos);
  ASSERT_TRUE(set_system_volume(NAME, 0.5f));
  EXPECT_NE(pactl("get-sink-volume", SINK).find("front-left: 32768 /"), std::string::npos);

  ASSERT_TRUE(set_system_muted(NAME, true));
  EXPECT_EQ(pactl("get-sink-mute", SINK), "Mute: yes");
  EXPECT_EQ(level()->muted, true);
  EXPECT_EQ(read_audio_devices({NAME, {}, {}, true}).muted, true);
  ASSERT_TRUE(set_system_muted(NAME, false));
  EXPECT_EQ(pactl("get-sink-mute", SINK), "Mute: no");
  EXPECT_EQ(level()->muted, false);

  // The volume and mute belong to outputs: an input of that name is not one.
  EXPECT_EQ(set_system_volume(MONITOR, 0.5f).error(), "That output is gone");
  EXPECT_EQ(set_system_muted(MONITOR, true).error(), "That output is gone");
}

TEST_F(SystemAudio, AVanishedDeviceGivesItsText) {
  ASSERT_TRUE(set_system_default_device(false, NAME));
  ASSERT_TRUE(sink.unload());
  EXPECT_EQ(set_system_default_device(false, NAME).error(), "That device is gone");
  EXPECT_EQ(set_system_default_device(true, MONITOR).error(), "That device is gone");
  EXPECT_EQ(set_system_volume(NAME, 0.5f).error(), "That output is gone");
  EXPECT_EQ(set_system_muted(NAME, true).error(), "That output is gone");
  EXPECT_FALSE(system_device_named(NAME, true));

  // The engine still names it: its row has no kind and no level is read.
  const AudioDevices read = read_audio_devices({NAME, {NAME, "Test_Output_A"}, {MONITOR}, false});
  EXPECT_EQ(read.outputs, (std::vector<AudioDevices::Device>{{NAME, ""}, {"Test_Output_A", "Virtual"}}));
  EXPECT_EQ(read.inputs, (std::vector<AudioDevices::Device>{{MONITOR, ""}}));
  EXPECT_FALSE(read.volume);
  EXPECT_FALSE(read.muted);
  EXPECT_NE(read.output, NAME);  // the server picked another default when it went
}

}  // namespace
}  // namespace native_engine::platform

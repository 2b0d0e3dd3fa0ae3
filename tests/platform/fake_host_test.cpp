// The clocked fake device layer: devices, defaults, stream callbacks on its clock, and the scripted
// stalls, losses and changes that tests of the engine's audio host rely on.

#include "platform/audio/fake_host.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/alloc_counter.h"

namespace {

using namespace native_engine::platform;
using namespace std::chrono_literals;

// A fixture registers a microphone and two outputs with a FakeAudioHost, and its helper opens
// output streams that record blocks, timestamps and errors in the fixture. Tests move time with
// advance, and the callbacks due have run when it returns, so results are checked directly without
// waiting. A stream has to be started before it is called, and it stays registered until its owner
// drops it. Device removal and killed streams are reported through the error callback during the
// call that causes them.
const FakeDevice kSpeakers{{"Speakers", "speakers", true, false}, {2, 48000, BufferRange{32, 4096}}};
const FakeDevice kHeadphones{{"Headphones", "headphones", true, false}, {2, 44100, std::nullopt}};
const FakeDevice kMicrophone{{"Microphone", "mic", false, true}, {1, 48000, std::nullopt}};

class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The microphone goes in first, so the listing test can tell outputs-first order from the
    // order of adding.
    host.add_device(kMicrophone);
    host.add_device(kSpeakers);
    host.add_device(kHeadphones);
    host.set_default_output("speakers");
    host.set_default_input("mic");
  }

  // An output stream that counts its callbacks and errors.
  std::unique_ptr<AudioStream> output(std::optional<AudioDevice> device, StreamSpec spec = {2, 48000, 480}) {
    // Both callbacks write to the fixture, so a stream must not outlive it. When opening fails the
    // test is marked failed and null is returned.
    auto stream = host.open_output(
        device, spec, [this](std::span<float> block, const OutputTimestamps& at) {
          block[0] = 1.0f;
          ++blocks;
          last = at;
        },
        [this](const std::string& text) { errors.push_back(text); });
    EXPECT_TRUE(stream) << stream.error();
    return stream ? std::move(*stream) : nullptr;
  }

  // Declared before host, which is constructed from it; members are initialised in order of
  // declaration.
  const Instant origin = Instant{} + 1h;
  FakeAudioHost host{origin};
  int blocks = 0;
  OutputTimestamps last;
  std::vector<std::string> errors;
};

TEST_F(FakeHostTest, ListsDevicesOutputsFirstWithDefaultsAndConfigurations) {
  const auto devices = host.devices();
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, (std::vector<AudioDevice>{kSpeakers.device, kHeadphones.device, kMicrophone.device}));
  EXPECT_EQ(host.default_output(), kSpeakers.device);
  EXPECT_EQ(host.default_input(), kMicrophone.device);
  EXPECT_EQ(host.default_output_config(kSpeakers.device)->buffer_range->min, 32u);
  EXPECT_EQ(host.default_input_config(kMicrophone.device)->channels, 1);
  EXPECT_EQ(host.default_output_config(kMicrophone.device).error(), "No such entity");

  host.set_list_error("Connection refused");
  EXPECT_EQ(host.devices().error(), "Connection refused");
}

TEST_F(FakeHostTest, RefusesWhatCannotBeOpenedOrStarted) {
  FakeDevice broken{{"Broken", "broken", true, false}};
  broken.config_error = "no format";
  broken.open_error = "busy";
  host.add_device(broken);
  FakeDevice mute{{"Mute", "mute", true, false}};
  mute.start_error = "cannot start";
  host.add_device(mute);
  struct Case {
    std::optional<AudioDevice> device;
    StreamSpec spec;
    std::string error;
  };
  const std::vector<Case> cases{
      {broken.device, {2, 48000, 256}, "busy"},
      {AudioDevice{"Gone", "gone", true, false}, {2, 48000, 256}, "No such entity"},
      {kMicrophone.device, {2, 48000, 256}, "No such entity"},  // not an output
      {std::nullopt, {0, 48000, 256}, "Invalid argument"},
      {std::nullopt, {2, 48000, 0}, "Invalid argument"},
  };
  for (const auto& c : cases) {
    auto stream = host.open_output(c.device, c.spec, [](std::span<float>, const OutputTimestamps&) {}, {});
    ASSERT_FALSE(stream) << c.error;
    EXPECT_EQ(stream.error(), c.error);
  }
  EXPECT_EQ(host.default_output_config(broken.device).error(), "no format");
  // Unlike the cases above, this device opens normally and fails only at start, after which
  // advancing must not call the stream.
  auto stream = output(mute.device);
  EXPECT_EQ(stream->start().error(), "cannot start");
  host.advance(3);
  EXPECT_EQ(blocks, 0);
}

TEST_F(FakeHostTest, CallsStartedStreamsOncePerBlockOnItsClock) {
  host.set_latencies(10ms, 4ms);
  host.set_input_signal({0.5f, -0.5f, 0.25f});
  auto out = output(std::nullopt, {2, 48000, 480});  // 10 ms blocks
  std::vector<float> heard;
  std::vector<InputTimestamps> captured;
  // Two frames last far less than the output's 10 ms, but a step still calls each started stream
  // once, whatever its block size.
  auto in = host.open_input(
      kMicrophone.device, {1, 48000, 2},
      [&](std::span<const float> samples, const InputTimestamps& at) {
        heard.insert(heard.end(), samples.begin(), samples.end());
        captured.push_back(at);
      },
      {});
  ASSERT_TRUE(in);

  host.advance(2);
  EXPECT_EQ(blocks, 0) << "nothing before start";
  EXPECT_EQ(host.now(), origin + 20ms);
  ASSERT_TRUE(out->start());
  ASSERT_TRUE((*in)->start());
  host.advance(3);
  EXPECT_EQ(blocks, 3);
  // Callbacks carry the time at which their step begins: the three steps start at 20, 30 and 40
  // ms, so the last is at 40 ms although the clock now reads 50. Playback adds the 10 ms output
  // latency, and capture subtracts the 4 ms input latency, giving 36 ms.
  EXPECT_EQ(last.callback, origin + 40ms);
  EXPECT_EQ(last.playback, origin + 50ms);
  EXPECT_EQ(captured.back().capture, origin + 36ms);
  // Three callbacks of two frames read six samples, so the three-value signal runs through twice,
  // continuing across block borders.
  EXPECT_EQ(heard, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.5f, -0.5f, 0.25f}));
  EXPECT_EQ(host.streams().front().last_block[0], 1.0f);
  EXPECT_EQ(host.streams().front().spec.frames, 480u);

  // A stall stops the callbacks but not the clock: 200 steps of 10 ms take it from 50 to 2050 ms.
  // Missed blocks are not made up, so the first step afterwards adds just one.
  host.set_stalled(true);
  host.advance(200);
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(host.now(), origin + 2050ms);
  host.set_stalled(false);
  host.advance(1);
  EXPECT_EQ(blocks, 4);

  // Dropping the owning pointer takes the stream off the host's list, so later steps no longer
  // reach its callback.
  out.reset();
  in->reset();
  EXPECT_TRUE(host.streams().empty());
  host.advance(1);
  EXPECT_EQ(blocks, 4);
}

TEST_F(FakeHostTest, AdvancingAllocatesNothing) {
  auto out = output(std::nullopt);
  ASSERT_TRUE(out->start());
  auto in = host.open_input(std::nullopt, {1, 48000, 256}, [](std::span<const float>, const InputTimestamps&) {}, {});
  ASSERT_TRUE(in && (*in)->start());
  host.set_input_signal({0.1f, 0.2f});
  // Counting starts after opening, starting and setting the signal, so only the work of advancing
  // is measured.
  harmalux::testing::AudioThreadScope scope;
  host.advance(100);
  EXPECT_EQ(scope.counted().allocations, 0u);
  EXPECT_EQ(scope.counted().frees, 0u);
}

TEST_F(FakeHostTest, LossesReachTheErrorCallbackOnceAndSilenceTheStream) {
  auto pinned = output(kHeadphones.device);
  auto following = output(std::nullopt);
  ASSERT_TRUE(pinned->start());
  ASSERT_TRUE(following->start());

  // Only the stream pinned to the headphones is lost here; the following one is on the speakers.
  host.remove_device("headphones");
  EXPECT_EQ(errors, std::vector<std::string>{"Entity killed"});
  host.remove_device("speakers");  // the default passes on; nothing is left to follow
  EXPECT_EQ(errors, (std::vector<std::string>{"Entity killed", "Entity killed"}));
  EXPECT_FALSE(host.default_output());

  errors.clear();
  host.add_device(kSpeakers);
  host.set_default_output("speakers");
  // The two lost streams are still held but do not revive when the speakers return, so a new one
  // is needed.
  auto fresh = output(std::nullopt);
  ASSERT_TRUE(fresh->start());
  host.kill_streams();
  // The second call finds nothing left to report: three streams are held, but only the fresh one
  // was alive, and it reports its loss once.
  host.kill_streams();
  EXPECT_EQ(errors, std::vector<std::string>{"Connection terminated"});
  blocks = 0;
  host.advance(5);
  EXPECT_EQ(blocks, 0);
}

TEST_F(FakeHostTest, FollowingStreamsSurviveTheirDefaultPassingOn) {
  auto following = output(std::nullopt);
  ASSERT_TRUE(following->start());
  // The headphones are still there to become the default, so the stream moves on without an error
  // and keeps being called.
  host.remove_device("speakers");
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(host.default_output(), kHeadphones.device);
  host.advance(2);
  EXPECT_EQ(blocks, 2);
}

TEST_F(FakeHostTest, CountsDefaultAndDeviceChangesAndShowsRateChanges) {
  const DeviceChanges before = host.changes();
  host.set_default_output("headphones");
  // Setting the default it already has is not a change, so the count rises by one for the two
  // calls.
  host.set_default_output("headphones");
  EXPECT_EQ(host.changes().default_output, before.default_output + 1);
  EXPECT_EQ(host.default_output(), kHeadphones.device);

  host.add_device({{"USB", "usb", true, false}});
  host.remove_device("usb");
  // Adding and removing count separately, hence two, and neither touches the default input's
  // counter.
  EXPECT_EQ(host.changes().devices, before.devices + 2);
  EXPECT_EQ(host.changes().default_input, before.default_input);

  host.set_sample_rate("speakers", 96000);
  EXPECT_EQ(host.default_output_config(kSpeakers.device)->sample_rate, 96000u);
}

TEST_F(FakeHostTest, DroppingAStreamFreesItsCallbacks) {
  auto held = std::make_shared<int>(0);
  auto stream = host.open_output(std::nullopt, {2, 48000, 64},
                                 [held](std::span<float>, const OutputTimestamps&) {}, [held](const std::string&) {});
  ASSERT_TRUE(stream);
  // One reference is the test's own and one is held by each of the two callbacks. Back at 1 after
  // the reset, the host has kept no copy of either.
  EXPECT_EQ(held.use_count(), 3);
  stream->reset();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace

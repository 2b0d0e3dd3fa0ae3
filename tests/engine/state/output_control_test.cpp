// Output and input device control: the requests the audio-host thread receives and the preference
// files they leave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state_rig.h"

namespace native_engine::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row: the output said to be open beforehand, the message to send, the exact host requests
// expected in order, and the preference file left behind. A row with no file name skips the file
// check.
struct DeviceCase {
  std::string name;
  std::string open_device;  // empty: no output open yet
  std::uint32_t open_frames = 0;
  std::function<Message()> message;
  std::vector<std::string> requests;
  std::string file;  // preference file written, and its text
  std::string text;
};

class DeviceArms : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceArms, ReopenTheOutputAndKeepTheirPreference) {
  Rig rig;
  const DeviceCase& c = GetParam();
  if (!c.open_device.empty()) rig.set_engine_info(c.open_device, c.open_frames);
  // Nobody serves the host channel here, so the request that handle queues is still there to be
  // drained and compared as text.
  const Answer answer = rig.shared->handle(c.message());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(*answer);
  EXPECT_EQ(describe_all(rig.drain_host()), c.requests);
  if (!c.file.empty()) {
    EXPECT_EQ(rig.file(c.file), c.text);
  }
  EXPECT_THAT(rig.drain_commands(), IsEmpty());
}

// Buffer sizes are held to 16 through 4096 frames: 8 becomes 16, 10000 becomes 4096, 64 passes
// unchanged, and the file gets the adjusted size. A device change keeps the open size of 256, or
// asks for 32 when no output is open. An exclusive change repeats the current device and size.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceArms,
    ::testing::Values(
        DeviceCase{"BufferTooSmall", "", 0, [] { return Message{Message::SetBuffer{8}}; }, {"Output default 16"},
                   "buffer-frames", "16"},
        DeviceCase{"BufferTooLarge", "X", 256, [] { return Message{Message::SetBuffer{10000}}; }, {"Output X 4096"},
                   "buffer-frames", "4096"},
        DeviceCase{"BufferKeepsDevice", "X", 256, [] { return Message{Message::SetBuffer{64}}; }, {"Output X 64"},
                   "buffer-frames", "64"},
        DeviceCase{"DeviceKeepsSize", "X", 256, [] { return Message{Message::SetOutputDevice{"Y"}}; },
                   {"Output Y 256"}},
        DeviceCase{"DeviceBeforeAnyOutput", "", 0, [] { return Message{Message::SetOutputDevice{"Y"}}; },
                   {"Output Y 32"}},
        DeviceCase{"ExclusiveReopensUnchanged", "X", 256, [] { return Message{Message::SetExclusiveOutput{true}}; },
                   {"Output X 256"}, "exclusive-output", "1"},
        DeviceCase{"ExclusiveOff", "X", 128, [] { return Message{Message::SetExclusiveOutput{false}}; },
                   {"Output X 128"}, "exclusive-output", "0"}),
    [](const auto& info) { return info.param.name; });

TEST(OutputControl, WithoutTheAudioHostTheEngineIsNotRunning) {
  Rig rig;
  // With the receiver gone no one can take a request, so both calls below have to report an error.
  rig.host.receiver = {};
  const Answer answer = rig.shared->handle({Message::SetOutputDevice{"Y"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The engine is not running");
  EXPECT_EQ(rig.shared->choose_output(std::nullopt).error(), "The engine is not running");
}

TEST(OutputControl, ChooseOutputMeansTheDefaultWithoutADevice) {
  Rig rig;
  rig.set_engine_info("X", 512);
  ASSERT_TRUE(rig.shared->choose_output(std::nullopt));
  ASSERT_TRUE(rig.shared->choose_output("Z"));
  // Still X although Z was asked for last: reopening goes by the engine info, which a request
  // alone does not change.
  ASSERT_TRUE(rig.shared->reopen_output());
  EXPECT_THAT(describe_all(rig.drain_host()), ElementsAre("Output default 512", "Output Z 512", "Output X 512"));
}

TEST(OutputControl, PreferredInputIsSavedAndReopensOnlyAnOpenInput) {
  Rig rig;
  const std::uint64_t before = rig.revision();
  rig.shared->set_preferred_input("Mic");
  EXPECT_EQ(rig.file("input-device"), "Mic");
  EXPECT_THAT(rig.drain_host(), IsEmpty());
  EXPECT_EQ(rig.revision(), before + 1);
  EXPECT_EQ(rig.input->preferred.value, "Mic");

  // Filling in the info by hand makes the input count as open, so the next change sends requests
  // where the first sent none.
  rig.input->info.value = input::InputInfo{"Mic", {"Mic", "Line"}, 48000, 3.0f, 2};
  rig.shared->follow_default_input("Line");
  EXPECT_EQ(rig.file("input-device"), "");
  EXPECT_FALSE(rig.input->preferred.value);
  EXPECT_THAT(describe_all(rig.drain_host()), ElementsAre("OpenInput default", "OpenInput Line"));
}

TEST(InputSharing, TheInputStaysOpenWhileAnyPageHoldsIt) {
  Rig rig;
  // An empty string optional asks for the default device, while the plain nullopt further down
  // gives up page 1's hold.
  ASSERT_TRUE(rig.shared->input_request(1, std::optional<std::string>{}));
  EXPECT_THAT(describe_all(rig.drain_host()), ElementsAre("OpenInput default"));
  rig.input->info.value = input::InputInfo{"Mic", {"Mic"}, 48000, 3.0f, 2};
  // Open already, on whatever device: nothing more.
  ASSERT_TRUE(rig.shared->input_request(2, std::optional<std::string>{}));
  ASSERT_TRUE(rig.shared->input_request(2, std::optional<std::string>{"Mic"}));
  EXPECT_THAT(rig.drain_host(), IsEmpty());
  ASSERT_TRUE(rig.shared->input_request(1, std::nullopt));
  EXPECT_THAT(rig.drain_host(), IsEmpty());
  // Page 2 asked twice, yet one release ends its hold, and with page 1 already gone the input
  // closes.
  rig.shared->release_input(2);
  EXPECT_THAT(describe_all(rig.drain_host()), ElementsAre("CloseInput"));
}

}  // namespace
}  // namespace native_engine::state::testing

/*
 * Checks how claims on MIDI input turn into wake-ups for the hub, and how the inputs' states are
 * put into words. Claims are kept by number, and input is wanted while at least one holds.
 */
#include "engine/midi/midi_access.h"

#include <gtest/gtest.h>

#include <chrono>

namespace native_engine::midi {
namespace {

using std::chrono::milliseconds;

// How many wake-ups the hub would see.
int wake_ups(WakeChannel& channel) {
  // Waits for nothing and empties the channel, so a later call counts only newer wake-ups.
  int n = 0;
  while (channel.receive_for(milliseconds(0))) ++n;
  return n;
}

TEST(MidiAccess, OnlyAChangeOfClaimsWakesTheHub) {
  MidiAccess access;
  access.claim(1, true);  // nothing installed yet: goes nowhere
  auto wake = std::make_shared<WakeChannel>();
  access.install_rescan(wake);
  EXPECT_TRUE(access.wanted());

  // Repeating what already holds is no change.
  access.claim(1, true);
  access.claim(2, false);
  EXPECT_EQ(wake_ups(*wake), 0);

  access.claim(2, true);
  access.claim(1, false);
  // Both changes count, although input was wanted throughout.
  EXPECT_EQ(wake_ups(*wake), 2);
  EXPECT_TRUE(access.wanted());
  access.claim(2, false);
  EXPECT_FALSE(access.wanted());
  access.rescan();
  // One from the last claim's release, one from the explicit rescan.
  EXPECT_EQ(wake_ups(*wake), 2);
}

TEST(MidiAccess, DescribesOpenWaitingAndBusyInputs) {
  MidiAccess access;
  EXPECT_EQ(access.describe({}), std::vector<std::string>{});
  access.set_waiting({"Piano"});
  access.set_busy({"Pads", "Drums"});
  // Open inputs come first, then waiting, then busy.
  EXPECT_EQ(access.describe({"Keys A", "Keys B"}),
            (std::vector<std::string>{"Keys A", "Keys B", "Piano (free for other apps)",
                                      "Pads (in use by another app)", "Drums (in use by another app)"}));
  EXPECT_EQ(access.busy(), (std::vector<std::string>{"Pads", "Drums"}));
  EXPECT_EQ(access.waiting(), std::vector<std::string>{"Piano"});
}

TEST(MidiAccess, ShareFlagsStartAbsent) {
  MidiAccess access;
  EXPECT_EQ(access.shares("Keys"), std::nullopt);
  access.set_share("Keys", true);
  EXPECT_EQ(access.shares("Keys"), true);
}

}  // namespace
}  // namespace native_engine::midi

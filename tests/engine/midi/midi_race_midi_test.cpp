// MIDI clients opened and closed on several threads at once, as at engine start (the hub on its
// thread, the keyboard on the caller's) and while devices come and go as pages claim and release.
// Each case repeats its race many times: a hang ends in the test's time-out, a crash ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/midi/midi_hub.h"
#include "engine/midi/virtual_keyboard.h"
#include "engine/midi/wake_channel.h"
#include "tests/support/wait_until.h"

namespace native_engine::midi {
namespace {

using std::chrono::milliseconds;

// The hub's links, counting the audio queues it holds out.
struct CountingLinks {
  HubLinks links;
  std::shared_ptr<std::atomic<int>> queues = std::make_shared<std::atomic<int>>(0);

  CountingLinks() {
    links.add_audio_queue = [queues = queues](MidiInputQueue) { ++*queues; };
    links.remove_audio_queues = [queues = queues](const std::string&) { --*queues; };
    links.monitors = std::make_shared<MonitorQueues>();
    links.names = std::make_shared<InputNames>();
    links.access = std::make_shared<MidiAccess>();
    links.raise_revision = [] {};
  }

  bool lists(const std::string& name) const {
    std::scoped_lock hold(links.names->mutex);
    return std::find(links.names->names.begin(), links.names->names.end(), name) != links.names->names.end();
  }
  std::vector<std::string> names() const {
    std::scoped_lock hold(links.names->mutex);
    return links.names->names;
  }
};

// The JACK server refuses a new client that does not answer its notifications within the server's
// own two seconds, as a loaded machine can make it: the hub then opens the source on a later pass,
// as its thread does a second later, and the keyboard is enabled again. A client opened in the
// race that hangs or never opens still fails within the bound.
bool refused(const VirtualMidiStatus& status) {
  return status == VirtualMidiStatus{VirtualMidiUnavailable{std::string(platform::MIDI_UNAVAILABLE)}};
}

TEST(MidiRace, TheHubAndTheKeyboardStartTogetherManyTimes) {
  auto device = platform::MidiVirtualSource::create("hx-race-device", "Keys");
  ASSERT_TRUE(device) << device.error();
  for (int start = 0; start < 200 && !::testing::Test::HasFailure(); ++start) {
    ::testing::internal::CaptureStdout();
    CountingLinks side;
    int opened = -1;
    std::string hub_problem;
    std::thread hub_thread([&] {
      const auto end = std::chrono::steady_clock::now() + harmalux::testing::HANG_LIMIT;
      auto ports = system_ports();
      while (!ports && ports.error() == platform::MIDI_UNAVAILABLE && std::chrono::steady_clock::now() < end)
        ports = system_ports();
      if (!ports) {
        hub_problem = ports.error();
        return;
      }
      MidiHub hub(std::move(*ports), side.links);
      do hub.pass();
      while (*side.queues == 0 && std::chrono::steady_clock::now() < end);
      opened = *side.queues;
    });  // the hub closes its input and its clients as the thread ends
    VirtualKeyboard keyboard;
    keyboard.set_enabled(true);
    const auto end = std::chrono::steady_clock::now() + harmalux::testing::HANG_LIMIT;
    while (refused(keyboard.status()) && std::chrono::steady_clock::now() < end) {
      keyboard.set_enabled(false);
      keyboard.set_enabled(true);
    }
    const auto status = keyboard.status();
    hub_thread.join();
    keyboard.set_enabled(false);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(hub_problem, "") << "start " << start;
    EXPECT_EQ(to_json(status), R"({"state":"ready","name":"Harmalux Keyboard"})") << "start " << start;
    EXPECT_EQ(opened, 1) << "start " << start;
    EXPECT_EQ(*side.queues, 0) << "start " << start;
  }
}

TEST(MidiRace, SourcesComeAndGoWhilePagesClaimAndRelease) {
  CountingLinks side;
  auto wake = std::make_shared<WakeChannel>();
  side.links.access->install_rescan(wake);
  auto ports = system_ports();
  ASSERT_TRUE(ports) << ports.error();
  ::testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread hub_thread([&] {
    MidiHub hub(std::move(*ports), side.links);
    while (!done) {
      hub.pass();
      ++passes;
      wake->receive_for(milliseconds(1000));
    }
  });
  // Two pages claim and release in turn, each change waking the hub and waiting for its pass.
  std::vector<std::thread> pages;
  for (std::uint64_t id : {1, 2}) {
    pages.emplace_back([&, id] {
      for (bool on = true; !done; on = !on) {
        const int at = passes;
        side.links.access->claim(id, on);
        harmalux::testing::wait_until([&] { return passes != at || done; }, milliseconds(30000));
      }
    });
  }
  // Each device appears and vanishes again and again: every other time it stays until the hub has
  // opened it and plays into it, the other times it may go before the hub ever sees it.
  // Standard output is captured meanwhile: each device thread keeps its first problem for the end.
  std::vector<std::thread> devices;
  std::vector<std::string> problems(2);
  std::atomic<int> seen{0};
  for (int device = 0; device < 2; ++device) {
    devices.emplace_back([&, device] {
      const std::string client = "hx-flicker-" + std::to_string(device);
      for (int round = 0; round < 100; ++round) {
        auto source = platform::MidiVirtualSource::create(client, "Pad");
        if (!source) {
          problems[device] = client + " round " + std::to_string(round) + ": " + source.error();
          return;
        }
        side.links.access->rescan();
        if (round % 2 == 0) {
          if (!harmalux::testing::wait_until([&] { return side.lists(client + ":Pad"); }, milliseconds(30000))) {
            problems[device] = client + " round " + std::to_string(round) + ": never opened";
            return;
          }
          ++seen;
          for (std::uint8_t key = 40; key < 80; ++key) (void)(*source)->send(std::vector<std::uint8_t>{0x90, key, 90});
        }
        source->reset();
        side.links.access->rescan();
      }
    });
  }
  for (auto& device : devices) device.join();
  side.links.access->rescan();
  const bool all_closed = harmalux::testing::wait_until([&] { return side.names().empty(); }, milliseconds(30000));
  done = true;
  for (auto& page : pages) page.join();
  wake->send();
  hub_thread.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(problems, std::vector<std::string>(2));
  EXPECT_TRUE(all_closed);
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(*side.queues, 0);
  EXPECT_TRUE(side.links.monitors->queues.empty());
}

}  // namespace
}  // namespace native_engine::midi

// The hub and the virtual keyboard on the JACK dummy server that the test services start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/midi/midi_hub.h"
#include "engine/midi/virtual_keyboard.h"
#include "tests/support/engine_lines.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"

namespace native_engine::midi {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

struct Printed {
  std::string out, err;
};

// Runs the work on the caller's thread and returns what was printed until it came back. Captures
// cannot be nested, so the work must not start one of its own.
template <typename Work>
Printed printed_by(Work work) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  work();
  return {harmalux::testing::captured_engine_output(), harmalux::testing::captured_engine_errors()};
}

// JACK carries data over a new connection from a later cycle on, however long the server takes to
// get there: numbered note-offs on channel 16 go out, one at a time, until the last one sent is the
// last one that arrived.
constexpr std::uint8_t PRIMER = 0x8F;

// Returns true once the newest primer is also the newest arrival. If 1 and 2 are lost and 3
// arrives, the result is true after three sends. No earlier primer can then still be on its way,
// so the caller may clear its list and count from zero. The worst case is 100 waits of 200 ms,
// about 20 seconds; a failed send ends it at once with false.
template <typename Send, typename LastArrived>
bool prime_connection(Send send, LastArrived last_arrived) {
  for (std::uint8_t n = 1; n <= 100; ++n) {
    // The number tells the tries apart: if primer 4 arrives late, while 5 is awaited, it does not
    // match and the wait goes on. Up to 100 it also stays within the 7 bits of a data byte.
    const std::vector<std::uint8_t> primer{PRIMER, n, 0};
    if (!send(primer)) return false;
    if (harmalux::testing::wait_until([&] { return last_arrived(primer); }, milliseconds(200))) return true;
  }
  return false;
}

// A JACK client that reads one source and keeps what arrives.
class Listener {
 public:
  // A constructor cannot use the ASSERT macros, since they return a value expression, so each
  // failure is recorded with EXPECT and followed by a plain return. The listener then exists
  // without a connection and hears nothing.
  explicit Listener(const std::string& source) {
    auto made = platform::MidiInputConnection::create("hx-listener");
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return;
    connection_ = std::move(*made);
    auto probe = platform::MidiProbe::create("hx-listener-probe");
    EXPECT_TRUE(probe);
    if (!probe) return;
    // Sources are addressed by index, so the probe is searched for the name first. The index and
    // the name then both go to connect.
    for (std::size_t i = 0; i < (*probe)->source_count(); ++i) {
      if ((*probe)->source_name(i) != source) continue;
      EXPECT_TRUE(connection_->connect(i, source, "in", &Listener::heard, this));
      return;
    }
    ADD_FAILURE() << "no source " << source;
  }
  // Returns a copy made under the lock, because messages can arrive while the caller is still
  // comparing.
  std::vector<std::vector<std::uint8_t>> messages() {
    std::scoped_lock hold(mutex_);
    return messages_;
  }
  void clear() {
    std::scoped_lock hold(mutex_);
    messages_.clear();
  }

 private:
  // The platform takes a plain function and a data pointer, so the listener comes back through
  // self. The bytes are copied into a vector of their own, and nothing kept refers to the span
  // after the call.
  static void heard(double, std::span<const std::uint8_t> message, void* self) {
    auto* listener = static_cast<Listener*>(self);
    std::scoped_lock hold(listener->mutex_);
    listener->messages_.emplace_back(message.begin(), message.end());
  }
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> messages_;
  // Declared last so that it is destroyed first: the callback uses the mutex and the list, which
  // must outlive the connection.
  std::unique_ptr<platform::MidiInputConnection> connection_;
};

TEST(MidiSystem, JackIsTheSystemHere) { EXPECT_EQ(platform::midi_system(), "JACK"); }

// Linux lists one directory per thread of the process under /proc/self/task, so the number of
// entries is the number of threads, whichever library started them.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// The hub's probe stays open for the engine's life: it lists the sources as an input sees them but
// takes no part in the server's cycle, where a client's own thread would be woken every period.
TEST(MidiSystem, TheProbeListsSourcesWithoutAThreadOfTheCycle) {
  auto source = platform::MidiVirtualSource::create("hx-probe-device", "Knobs");
  ASSERT_TRUE(source) << source.error();
  // Counted after the device is made, so the device's own threads are part of the baseline and
  // only the probe's are measured.
  const std::size_t threads = thread_count();
  auto probe = platform::MidiProbe::create("hx-probe");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_LE(thread_count(), threads + 1);  // the client's notification listener at most

  const auto listed = [&] {
    std::vector<std::string> names;
    // A source can go between the count and the question for its name; the placeholder keeps the
    // loop from reading an empty optional.
    for (std::size_t i = 0; i < (*probe)->source_count(); ++i) names.push_back((*probe)->source_name(i).value_or("?"));
    return names;
  };
  const auto names = listed();
  EXPECT_THAT(names, ::testing::Contains("hx-probe-device:Knobs"));
  // One past the last index gives no name rather than an error.
  EXPECT_EQ((*probe)->source_name(names.size()), std::nullopt);
  // The probe stays open while the device goes, so its list has to be read afresh on each call and
  // not kept from its creation.
  source->reset();
  EXPECT_THAT(listed(), ::testing::Not(::testing::Contains("hx-probe-device:Knobs")));
}

TEST(MidiSystem, ATestSourceAppearsPlaysIntoTheQueuesAndVanishes) {
  std::mutex audio_mutex;
  std::vector<MidiInputQueue> audio;
  HubLinks links;
  // The test runs the passes itself, so the lambdas may refer to locals; the hub is declared after
  // them and is destroyed before them.
  links.add_audio_queue = [&](MidiInputQueue queue) {
    std::scoped_lock hold(audio_mutex);
    audio.push_back(std::move(queue));
  };
  links.remove_audio_queues = [&](const std::string& name) {
    std::scoped_lock hold(audio_mutex);
    std::erase_if(audio, [&](const MidiInputQueue& q) { return q.name == name; });
  };
  links.monitors = std::make_shared<MonitorQueues>();
  links.names = std::make_shared<InputNames>();
  links.access = std::make_shared<MidiAccess>();
  int revision = 0;
  links.raise_revision = [&] { ++revision; };
  auto ports = system_ports();
  ASSERT_TRUE(ports) << ports.error();
  MidiHub hub(std::move(*ports), links);
  // A pass before the device exists prints nothing, so the lines and revisions checked below come
  // from the device alone.
  EXPECT_EQ(printed_by([&] { hub.pass(); }).out, "");

  auto keyboard = VirtualKeyboard{};
  auto source = platform::MidiVirtualSource::create("hx-test-device", "Test Keys");
  ASSERT_TRUE(source) << source.error();
  keyboard.set_enabled(true);  // the engine's own source is never opened
  auto printed = printed_by([&] { hub.pass(); });
  EXPECT_EQ(printed.out, "[midi] hx-test-device:Test Keys connected\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(revision, 1);
  {
    std::scoped_lock hold(links.names->mutex);
    EXPECT_EQ(links.names->names, std::vector<std::string>{"hx-test-device:Test Keys"});
  }

  std::vector<MidiEvent> events;
  // Moves everything waiting in the audio ring into events. It may be called again and again from
  // a polling wait, but needs an open input: at(0) throws without one.
  const auto take = [&] {
    std::scoped_lock hold(audio_mutex);
    while (auto event = audio.at(0).events.try_pop()) events.push_back(*event);
  };
  ASSERT_TRUE(prime_connection([&](const std::vector<std::uint8_t>& primer) { return (*source)->send(primer); },
                               [&](const std::vector<std::uint8_t>& primer) {
                                 // The ring has to be emptied first, since only the newest event
                                 // is compared with the primer.
                                 take();
                                 return !events.empty() && std::ranges::equal(events.back().bytes, primer);
                               }))
      << "nothing came over the connection";
  // Drops the primers, so that the indexes below start at the first real message.
  events.clear();

  // Four messages go out and three are expected. The clock, 0xF8, is sent second on purpose: if it
  // came through, it would sit at index 1 and the comparison with 0xB0 would fail, even though the
  // wait had already ended at three events.
  const std::vector<std::vector<std::uint8_t>> sent{{0x90, 60, 100}, {0xF8}, {0xB0, 64, 127}, {0x80, 60, 0}};
  for (const auto& message : sent) ASSERT_TRUE((*source)->send(message));
  ASSERT_TRUE(harmalux::testing::wait_until(
      [&] {
        take();
        return events.size() >= 3;
      },
      milliseconds(10000)));
  ASSERT_EQ(events.size(), 3u);  // the clock never arrives
  EXPECT_EQ(events[0].bytes, (std::array<std::uint8_t, 3>{0x90, 60, 100}));
  EXPECT_EQ(events[1].bytes, (std::array<std::uint8_t, 3>{0xB0, 64, 127}));
  EXPECT_EQ(events[2].bytes, (std::array<std::uint8_t, 3>{0x80, 60, 0}));
  // The monitor ring is filled just after the audio one.
  std::vector<std::array<std::uint8_t, 3>> monitored;
  EXPECT_TRUE(harmalux::testing::wait_until(
      [&] {
        while (auto event = links.monitors->queues.at(0).events.try_pop()) {
          // The primers were taken from the audio ring only, so the monitor ring still holds its
          // copies. They are told apart by their status byte: 0x8F is channel 16, while the
          // note-off of the test is 0x80 on channel 1.
          if (event->bytes[0] != PRIMER) monitored.push_back(event->bytes);
        }
        return monitored.size() >= 3;
      },
      milliseconds(10000)));
  EXPECT_EQ(monitored, (std::vector<std::array<std::uint8_t, 3>>{{0x90, 60, 100}, {0xB0, 64, 127}, {0x80, 60, 0}}));

  source->reset();
  // Closing the source changes nothing in the hub by itself; the next pass notices it, removes
  // both queues and raises the revision a second time.
  printed = printed_by([&] { hub.pass(); });
  EXPECT_EQ(printed.out, "[midi] hx-test-device:Test Keys disconnected\n");
  EXPECT_TRUE(audio.empty());
  EXPECT_TRUE(links.monitors->queues.empty());
  EXPECT_EQ(revision, 2);
  keyboard.set_enabled(false);
}

TEST(MidiSystem, TwoPagesClaimAndReleaseWhileTheHubRuns) {
  HubLinks links;
  // The hub runs on a thread the test cannot join, and that thread may outlive the test. What the
  // links touch is therefore shared and captured by value, and atomic because both threads use it.
  auto queues = std::make_shared<std::atomic<int>>(0);
  links.add_audio_queue = [queues](MidiInputQueue) { ++*queues; };
  links.remove_audio_queues = [queues](const std::string&) { --*queues; };
  links.monitors = std::make_shared<MonitorQueues>();
  links.names = std::make_shared<InputNames>();
  links.access = std::make_shared<MidiAccess>();
  auto revision = std::make_shared<std::atomic<int>>(0);
  links.raise_revision = [revision] { ++*revision; };
  auto names = [&] {
    std::scoped_lock hold(links.names->mutex);
    return links.names->names;
  };
  ::testing::internal::CaptureStdout();
  spawn_hub(links);
  auto source = platform::MidiVirtualSource::create("hx-shared-device", "Pads");
  ASSERT_TRUE(source) << source.error();
  // A claim wakes the hub at once rather than at its next second.
  links.access->claim(1, true);
  links.access->claim(2, true);
  // The limit is shorter than the hub's wait of one second, so a pass that came a full second
  // later would be too late.
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return !names().empty(); }, milliseconds(900)));
  EXPECT_EQ(links.access->describe(names()), std::vector<std::string>{"hx-shared-device:Pads"});
  EXPECT_TRUE(links.access->wanted());

  // Released by both pages, the input stays open for the engine, and nothing is waiting or busy.
  links.access->claim(1, false);
  // Both ids have to let go before nothing is wanted any more.
  links.access->claim(2, false);
  links.access->rescan();
  // The point is that nothing changes, so there is no condition to wait for; the pause gives the
  // hub time for the pass just asked for.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(links.access->wanted());
  EXPECT_EQ(links.access->describe(names()), std::vector<std::string>{"hx-shared-device:Pads"});
  EXPECT_EQ(*queues, 1);

  source->reset();
  links.access->rescan();
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return names().empty(); }, milliseconds(900)));
  EXPECT_EQ(*queues, 0);
  // One revision for the input's arrival and one for its departure: the four claim changes raised
  // none.
  EXPECT_EQ(*revision, 2);
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[midi] hx-shared-device:Pads connected\n"));
  EXPECT_THAT(out, HasSubstr("[midi] hx-shared-device:Pads disconnected\n"));
}

TEST(MidiSystem, AJackClientHearsTheVirtualKeyboardsNotes) {
  harmalux::testing::ScopedEnv env;
  // A value left in the caller's environment could keep the keyboard off, so start has to find the
  // variable absent.
  env.unset("HARMALUX_ENGINE_VIRTUAL_MIDI");
  VirtualKeyboard keyboard;
  auto printed = printed_by([&] { keyboard = VirtualKeyboard::start(); });
  EXPECT_EQ(printed.out, "[midi] virtual output 'Harmalux Keyboard' ready\n");
  EXPECT_EQ(to_json(keyboard.status()), R"({"state":"ready","name":"Harmalux Keyboard"})");
  EXPECT_EQ(printed_by([&] { keyboard.set_enabled(true); }).out, "");  // one source only

  Listener listener("Harmalux:Harmalux Keyboard");
  ASSERT_TRUE(prime_connection(
      [&](const std::vector<std::uint8_t>& primer) {
        // Whether the note got out is not reported here, so arrival alone decides when priming is
        // done.
        keyboard.send(primer);
        return true;
      },
      [&](const std::vector<std::uint8_t>& primer) {
        // One copy serves both checks; two calls could see different lists.
        const auto heard = listener.messages();
        return !heard.empty() && heard.back() == primer;
      }))
      << "nothing came over the connection";
  listener.clear();
  const std::vector<std::vector<std::uint8_t>> notes{{0x90, 64, 90}, {0x80, 64, 0}};
  for (const auto& note : notes) keyboard.send(note);
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return listener.messages().size() >= 2; }, harmalux::testing::HANG_LIMIT));

  // Closing sends a last message, 0xB0 0x7B 0x00, which is controller 123, all notes off. A
  // listener still connected thus gets a third message after the two notes, and no note is left
  // sounding.
  printed = printed_by([&] { keyboard.set_enabled(false); });
  EXPECT_EQ(printed.out, "[midi] virtual output 'Harmalux Keyboard' closed\n");
  EXPECT_EQ(keyboard.status(), VirtualMidiStatus{VirtualMidiOff{}});
  ASSERT_TRUE(harmalux::testing::wait_until([&] { return listener.messages().size() >= 3; }, harmalux::testing::HANG_LIMIT));
  EXPECT_EQ(listener.messages(),
            (std::vector<std::vector<std::uint8_t>>{{0x90, 64, 90}, {0x80, 64, 0}, {0xB0, 0x7B, 0x00}}));

  keyboard.send(std::vector<std::uint8_t>{0x90, 1, 1});  // off: nothing goes out
  EXPECT_EQ(printed_by([&] { keyboard.set_enabled(false); }).out, "");
  // A stray message would need a moment to arrive, so the count is checked after a pause and must
  // still be three.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(listener.messages().size(), 3u);
}

TEST(MidiSystem, TheKeyboardStaysOffWhenTheEnvironmentSaysZero) {
  // Only the exact text "0" keeps the keyboard off. "00", "false" and even the empty text publish
  // it, so this is not the rule of the logging switch, for which empty means off.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {"0", false}, {"00", true}, {"false", true}, {"", true}};
  for (const auto& [value, published] : cases) {
    harmalux::testing::ScopedEnv env;
    env.assign("HARMALUX_ENGINE_VIRTUAL_MIDI", value);
    VirtualKeyboard keyboard;
    auto printed = printed_by([&] { keyboard = VirtualKeyboard::start(); });
    if (published) {
      EXPECT_EQ(to_json(keyboard.status()), R"({"state":"ready","name":"Harmalux Keyboard"})") << *value;
    } else {
      EXPECT_EQ(printed.out, "[midi] virtual output off (HARMALUX_ENGINE_VIRTUAL_MIDI=0)\n");
      EXPECT_EQ(to_json(keyboard.status()), R"({"state":"off"})");
    }
    // Closes the source before the next case publishes one under the same name.
    keyboard.set_enabled(false);
  }
}

TEST(MidiSystem, WithoutAServerMidiIsUnavailableWithItsTexts) {
  harmalux::testing::ScopedEnv env;
  // JACK clients look for the server under the name in this variable; no server runs under this
  // one, so opening a client fails.
  env.set("JACK_DEFAULT_SERVER", "harmalux-no-such-server");
  EXPECT_EQ(platform::midi_system(), std::nullopt);

  VirtualKeyboard keyboard;
  auto printed = printed_by([&] { keyboard.set_enabled(true); });
  EXPECT_EQ(printed.out, "[midi] virtual output unavailable: MIDI support could not be initialized\n");
  EXPECT_EQ(to_json(keyboard.status()),
            R"({"state":"unavailable","message":"MIDI support could not be initialized"})");
  // Sending without a source has to be harmless, as callers need not check the status first.
  keyboard.send(std::vector<std::uint8_t>{0x90, 1, 1});
  // Nothing was open, so no line about closing is printed, yet the status still moves from
  // unavailable to off.
  EXPECT_EQ(printed_by([&] { keyboard.set_enabled(false); }).out, "");
  EXPECT_EQ(keyboard.status(), VirtualMidiStatus{VirtualMidiOff{}});

  HubLinks links;
  // Only links holds this object, so the count of 1 awaited below means that the thread's copy is
  // gone. That wait also keeps the changed environment in place until the thread has finished with
  // it.
  links.access = std::make_shared<MidiAccess>();
  ::testing::internal::CaptureStderr();
  spawn_hub(links);
  // The thread's copy of the links goes when it ends, after its line.
  EXPECT_TRUE(harmalux::testing::wait_until([&] { return links.access.use_count() == 1; }, harmalux::testing::HANG_LIMIT));
  EXPECT_EQ(harmalux::testing::captured_engine_errors(), "[midi] no MIDI on this system: MIDI support could not be initialized\n");
}

}  // namespace
}  // namespace native_engine::midi

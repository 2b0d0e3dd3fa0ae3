// The hub over sources of the test's own, and the input callback's rings.
#include "engine/midi/midi_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <map>

#include "tests/support/engine_lines.h"
#include "tests/support/wait_until.h"

namespace native_engine::midi {
namespace {

using ::testing::HasSubstr;

// Sources the test lists, with what opening each does.
struct FakeSystem {
  // The order is the one the hub sees, and an entry without a value is a source that gives no
  // name.
  std::vector<std::optional<std::string>> sources;
  std::map<std::string, std::optional<std::string>> refusals;  // name → text, or no client at all
  // An entry is the callback and data pointer the hub handed to open. It is erased when the
  // connection is dropped, so a name listed here is an input the hub still holds.
  std::map<std::string, std::pair<platform::MidiMessageCallback, void*>> live;  // open inputs
  int opens = 0;

  // Calls the hub's callback directly on the test's thread, so its effects are complete on return.
  // A name that is not open makes at() throw.
  void send(const std::string& name, std::vector<std::uint8_t> message) {
    auto [callback, data] = live.at(name);
    callback(0.0, message, data);
  }
};

class FakePorts final : public MidiPorts {
 public:
  explicit FakePorts(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  std::vector<std::optional<std::string>> source_names() override { return system_->sources; }
  // The index is ignored: refusals and live inputs go by name alone. Attempts are counted before
  // the refusal check, so opens includes the refused ones.
  OpenOutcome open(std::size_t, const std::string& name, platform::MidiMessageCallback callback,
                   void* data) override {
    ++system_->opens;
    if (auto refused = system_->refusals.find(name); refused != system_->refusals.end())
      return std::unexpected(refused->second);
    system_->live[name] = {callback, data};
    // The deleter keeps its own reference to the system, so a connection may be dropped after the
    // FakePorts that made it has gone.
    auto system = system_;
    // Dropping the connection stops its callbacks.
    return InputConnection(new int(0), [system, name](void* p) {
      system->live.erase(name);
      delete static_cast<int*>(p);
    });
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

struct Printed {
  std::string out, err;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    // These lambdas stand in for the engine's audio side: queues are kept in the fixture, and
    // removal goes by input name, as the hub asks for it.
    links.add_audio_queue = [this](MidiInputQueue queue) { audio.push_back(std::move(queue)); };
    links.remove_audio_queues = [this](const std::string& name) {
      std::erase_if(audio, [&](const MidiInputQueue& q) { return q.name == name; });
    };
    links.monitors = monitors;
    links.names = names;
    links.access = access;
    links.raise_revision = [this] { ++revision; };
    hub.emplace(std::make_unique<FakePorts>(system), links);
  }

  // Captures both streams around a single pass, so a test sees the lines of that pass and none
  // from an earlier one.
  Printed pass() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    hub->pass();
    return {harmalux::testing::captured_engine_output(), harmalux::testing::captured_engine_errors()};
  }
  std::vector<std::string> open_names() {
    std::scoped_lock hold(names->mutex);
    return names->names;
  }

  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::vector<MidiInputQueue> audio;
  std::shared_ptr<MonitorQueues> monitors = std::make_shared<MonitorQueues>();
  std::shared_ptr<InputNames> names = std::make_shared<InputNames>();
  std::shared_ptr<MidiAccess> access = std::make_shared<MidiAccess>();
  int revision = 0;
  HubLinks links;
  // Declared last and therefore destroyed first: closing the hub's inputs can still call the
  // links, whose lambdas reach audio and revision through the fixture.
  std::optional<MidiHub> hub;
};

TEST_F(HubTest, InputsAppearAndVanishWithTheirLines) {
  EXPECT_EQ(pass().out, "");
  EXPECT_EQ(revision, 0);  // no input: nothing published

  // Of five sources two open. The engine's own keyboard is passed over even with a prefix and a
  // number around its name, and so is the nameless source. The lines follow the source order, B
  // then A, while the list of names is sorted, and both inputs together raise the revision once.
  system->sources = {"Keys B", "Harmalux Keyboard", "JACK:Harmalux Keyboard 2", std::nullopt, "Keys A"};
  auto printed = pass();
  EXPECT_EQ(printed.out, "[midi] Keys B connected\n[midi] Keys A connected\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(open_names(), (std::vector<std::string>{"Keys A", "Keys B"}));
  EXPECT_EQ(revision, 1);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(monitors->queues.size(), 2u);
  EXPECT_EQ(system->opens, 2);

  EXPECT_EQ(pass().out, "");  // unchanged: no lines, no reconnect, no revision
  EXPECT_EQ(system->opens, 2);
  EXPECT_EQ(revision, 1);

  // Only the vanished input is taken down, and it must go from every place: the names, the audio
  // queue, the monitor queue and the connection itself.
  system->sources = {"Keys A"};
  EXPECT_EQ(pass().out, "[midi] Keys B disconnected\n");
  EXPECT_EQ(open_names(), std::vector<std::string>{"Keys A"});
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].name, "Keys A");
  ASSERT_EQ(monitors->queues.size(), 1u);
  EXPECT_FALSE(system->live.contains("Keys B"));
  EXPECT_EQ(revision, 2);

  // A name that comes back is treated as new, so its line is printed again.
  system->sources = {"Keys A", "Keys B"};
  EXPECT_EQ(pass().out, "[midi] Keys B connected\n");
}

TEST_F(HubTest, OnlyTheFirstOfTwoSourcesWithOneNameOpens) {
  system->sources = {"Twin", "Twin"};
  EXPECT_EQ(pass().out, "[midi] Twin connected\n");
  EXPECT_EQ(system->opens, 1);
  // The second twin is never tried, so it must not show up as an input held by another app either.
  EXPECT_TRUE(access->busy().empty());
}

TEST_F(HubTest, AFailingInputIsLoggedOncePerStreakAndListedBusy) {
  system->sources = {"Held"};
  system->refusals["Held"] = "error connecting MIDI input port";
  auto printed = pass();
  EXPECT_EQ(printed.err,
            "[midi] could not open Held (another app may hold it): error connecting MIDI input port\n");
  EXPECT_EQ(access->busy(), std::vector<std::string>{"Held"});
  // No input is open here, so the one entry comes from the busy list alone and carries the suffix.
  EXPECT_EQ(access->describe(open_names()), std::vector<std::string>{"Held (in use by another app)"});
  EXPECT_EQ(revision, 1);
  // The second pass meets the same refusal: no line, and no revision because the busy list did not
  // change.
  EXPECT_EQ(pass().err, "");
  EXPECT_EQ(revision, 1);

  system->refusals.clear();
  EXPECT_EQ(pass().out, "[midi] Held connected\n");
  EXPECT_TRUE(access->busy().empty());

  system->sources = {};
  pass();
  // The success above ended the first streak, so this refusal counts as the start of another.
  system->sources = {"Held"};
  system->refusals["Held"] = "invalid port";
  EXPECT_THAT(pass().err, HasSubstr("could not open Held"));  // a new streak is logged again

  system->sources = {};
  printed = pass();  // vanishing while busy: leaves the list without a line
  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_TRUE(access->busy().empty());
}

TEST_F(HubTest, AnInputWithoutAClientIsSkippedSilently) {
  system->sources = {"Shy"};
  // A refusal without a text means there was no client to try with. Unlike a refusal with a text
  // it is not logged, not listed as busy and not published.
  system->refusals["Shy"] = std::nullopt;
  auto printed = pass();
  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_TRUE(access->busy().empty());
  EXPECT_EQ(revision, 0);
}

TEST_F(HubTest, MessagesReachBothQueuesInOrderCutToThreeBytes) {
  system->sources = {"Keys"};
  pass();
  // Taken before the first send, so no event may carry an earlier time.
  const auto before = harmalux::MonoClock::now();
  system->send("Keys", {0x90, 60, 100});
  system->send("Keys", {0xFA});
  system->send("Keys", {0xF0, 1, 2, 3});
  ASSERT_EQ(audio.size(), 1u);
  auto& queue = audio[0].events;
  auto& monitor = monitors->queues[0].events;
  // Shorter messages are padded with zeros and keep their true length: 0xFA becomes {0xFA, 0, 0}
  // with length 1. The four bytes from 0xF0 lose the last one and report length 3, not 4.
  const std::vector<std::pair<std::array<std::uint8_t, 3>, std::uint8_t>> expected{
      {{0x90, 60, 100}, 3}, {{0xFA, 0, 0}, 1}, {{0xF0, 1, 2}, 3}};
  for (const auto& [bytes, length] : expected) {
    auto event = queue.try_pop();
    auto seen = monitor.try_pop();
    // Both rings must have an event before either is read; an empty one ends the test here.
    ASSERT_TRUE(event && seen);
    EXPECT_EQ(event->bytes, bytes);
    EXPECT_EQ(event->length, length);
    EXPECT_EQ(seen->bytes, bytes);
    EXPECT_GE(event->at, before);
  }
}

TEST_F(HubTest, AFullMonitorRingNeverStopsTheAudioSide) {
  system->sources = {"Keys"};
  pass();
  // The remainder keeps the note a valid data byte: message 130 plays note 2. Nobody reads the
  // monitor ring, so it stops at its capacity while the audio ring still takes all 300.
  for (int i = 0; i < 300; ++i) system->send("Keys", {0x90, static_cast<std::uint8_t>(i % 128), 1});
  EXPECT_EQ(audio[0].events.size(), 300u);
  EXPECT_EQ(monitors->queues[0].events.size(), MonitorQueue::CAPACITY);
  // With these, 1200 messages have been sent and none popped. The audio ring stays at its capacity
  // and send still returns, so a full ring drops messages rather than blocking the callback.
  for (int i = 0; i < 900; ++i) system->send("Keys", {0x80, 1, 0});
  EXPECT_EQ(audio[0].events.size(), MidiInputQueue::CAPACITY);
}

TEST(Hub, WithoutAMidiSystemTheThreadSaysSoAndEnds) {
  HubLinks links;
  auto access = std::make_shared<MidiAccess>();
  // The test itself now holds two references, the local one and the one in links. The thread's
  // copy is a third, so a count of 2 below means the thread has let go.
  links.access = access;
  ::testing::internal::CaptureStderr();
  spawn_hub(links, [] { return std::expected<std::unique_ptr<MidiPorts>, std::string>(
                            std::unexpected("MIDI support could not be initialized")); });
  // The thread's copy of the links goes when it ends, after its line.
  EXPECT_TRUE(harmalux::testing::wait_until([&] { return access.use_count() == 2; }, harmalux::testing::HANG_LIMIT));
  EXPECT_EQ(harmalux::testing::captured_engine_errors(), "[midi] no MIDI on this system: MIDI support could not be initialized\n");
  access->rescan();  // goes nowhere, harmlessly
}

// No engine runs on without its hub: a thread that cannot start ends the process with a reason.
TEST(HubDeathTest, AHubThreadThatCannotStartEndsTheProcess) {
  // This style runs the statement in a freshly started copy of the test program, so threads left
  // by earlier tests play no part. The changed default stack size stays in that child process too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HubLinks links;
  links.access = std::make_shared<MidiAccess>();
  EXPECT_DEATH(
      {
        // A default stack larger than any address space: every new thread fails to start.
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
        pthread_setattr_default_np(&huge);
        spawn_hub(links);
      },
      "the MIDI hub thread starts: ");
}

}  // namespace
}  // namespace native_engine::midi

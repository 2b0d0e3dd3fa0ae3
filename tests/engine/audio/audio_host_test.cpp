// The audio-host thread on the clocked fake device layer: requests, the watch's reasons, the lines it
// prints, the texts it reports and the revisions it counts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "audio_rig.h"
#include "engine/audio/audio_host.h"
#include "engine/audio/output_callback.h"
#include "engine_lines.h"
#include "platform/audio/fake_host.h"
#include "wait_until.h"

namespace native_engine::audio {
namespace {

using namespace std::chrono_literals;
using platform::BufferRange;
using platform::FakeAudioHost;
using platform::FakeDevice;

// What one step wrote to each stream, kept apart because the tests expect openings and reopenings
// on `out` and failure texts on `err`.
struct Printed {
  std::string out;
  std::string err;
};

// Runs `step` with both streams captured. Googletest allows one capture per stream at a time, so
// `step` must not itself call `serve`, `idle` or `printed`. The braced return reads `out` first
// and `err` second, in the order of the fields.
Printed printed(const std::function<void()>& step) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  step();
  return {harmalux::testing::captured_engine_output(), harmalux::testing::captured_engine_errors()};
}

// Without a device the request asks for the system default. The 256 frames are what the expected
// "256 frames" lines below rest on.
HostRequest output(std::optional<std::string> device, std::uint32_t frames = 256) {
  return {HostRequest::Output{std::move(device), frames}};
}
HostRequest open_input(std::optional<std::string> device = std::nullopt) {
  return {HostRequest::OpenInput{std::move(device)}};
}

// A device layer arranged to fail, the device asked for, and the text the failure reads.
struct FailureCase {
  // Goes to SCOPED_TRACE, so a failed check inside the loop tells which row it belongs to.
  std::string name;
  // Changes the fake after `restart` has given it the usual four devices, so a row states just
  // what differs from them.
  std::function<void(FakeAudioHost&)> arrange;
  std::optional<std::string> device;
  // The bare text, as it arrives on the problem channel; the printed line adds "[audio] " or
  // "[input] " before it and a newline after it.
  std::string text;
};

// Plays the host's loop by hand: `serve` hands over one request, `idle` runs one pass of the
// watch, and both return what was printed meanwhile. Time moves when a test changes `wall`, `mono`
// or `ms`, and audio runs when it calls `play` or advances the fake. Each check therefore sees a
// finished step, with no waiting.
class HostTest : public ::testing::Test {
 public:
  void SetUp() override {
    // These two flags are globals, not members of the fixture, so a value left by an earlier test
    // or table row would carry over without this reset.
    OUTPUT_LOST = false;
    FOLLOWS_DEFAULT_OUTPUT = true;
    // Speakers states no format and no buffer range, and the tests see it open at 48000 Hz with
    // whatever frame count is asked. Headphones differs in rate and has a range of 32 to 4096, so
    // a switch between the two shows in the printed line.
    fake->add_device({{"Speakers", "spk", true, false}});
    fake->add_device({{"Headphones", "hp", true, false}, {2, 44100, BufferRange{32, 4096}}});
    fake->add_device({{"Mic", "mic", false, true}, {1, 48000, std::nullopt}});
    fake->add_device({{"Line In", "line", false, true}, {4, 96000, std::nullopt}});
    fake->set_default_output("spk");
    fake->set_default_input("mic");
  }

  // Made on first use, so that a test can arrange the devices the thread sees when it starts.
  HostThread& host() {
    if (!thread) {
      // The clocks capture `this` and read the fields on each call, so a test can move time after
      // the thread was made. The fixture must outlive the thread for that reason.
      HostClocks clocks{[this] { return wall; }, [this] { return mono; }, [this] { return ms; }};
      // The thread shares `info`, `hub` and `revision` with the fixture through shared pointers,
      // which is how the tests see what it publishes.
      thread = std::make_unique<HostThread>(HostLinks{rig.audio, info, hub, revision, channel.sender},
                                            fake, std::move(clocks));
    }
    return *thread;
  }

  Printed serve(const HostRequest& request) {
    return printed([&] { host().serve(request); });
  }
  Printed idle() {
    return printed([&] { host().idle(); });
  }
  // Runs every started stream for `blocks` blocks, as the device layer's real-time thread would.
  void play(std::size_t blocks = 4) {
    // Marks this thread as the audio thread for as long as the callbacks run inside `advance`;
    // they are done when it returns.
    harmalux::testing::AudioThreadScope scope;
    fake->advance(blocks);
  }
  // The output last called back `quiet_ms` ago, and `since_open` has passed since it was opened.
  void silent_for(std::uint64_t quiet_ms, std::chrono::seconds since_open) {
    // Counts from the time the callback stored, not from the present `ms`, so the quiet span is
    // exact: 1501 gives a gap of 1501 ms whatever `ms` was before.
    ms = LAST_CALLBACK_MS.load() + quiet_ms;
    mono += since_open;
  }

  // A fresh device layer and thread for the next case of a table.
  void restart() {
    // The old thread goes first, while its device layer is still the current one; the next
    // `host()` call then builds a thread on the new fake. `wall`, `mono` and `ms` keep their moved
    // values, and `info` and `hub` stay the same objects, so a row must compare with values read
    // after this call.
    thread.reset();
    fake = std::make_shared<FakeAudioHost>();
    revision->store(0);
    SetUp();
    // Empties the channel, which outlives the restart, so that texts of the previous row are not
    // counted in the next.
    problems();
  }

  // Takes the texts out of the channel: a second call returns just what was reported since the
  // first.
  std::vector<std::string> problems() {
    std::vector<std::string> texts;
    while (auto received = channel.receiver.try_receive().item) texts.push_back(*received);
    return texts;
  }
  // Returns copies of the stream records, inputs left out. A test must call it again after `play`
  // or a request to see new callback counts or blocks.
  std::vector<platform::FakeStreamInfo> outputs() const {
    std::vector<platform::FakeStreamInfo> found;
    for (auto& stream : fake->streams()) {
      if (stream.output) found.push_back(stream);
    }
    return found;
  }

  testing::Rig rig;
  std::shared_ptr<FakeAudioHost> fake = std::make_shared<FakeAudioHost>();
  std::shared_ptr<LockedEngineInfo> info = std::make_shared<LockedEngineInfo>();
  std::shared_ptr<input::InputHub> hub = std::make_shared<input::InputHub>();
  Revision revision = std::make_shared<std::atomic<std::uint64_t>>(0);
  ChannelEnds<std::string> channel = make_channel<std::string>();
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  harmalux::Instant mono = harmalux::MonoClock::now();
  std::uint64_t ms = 1000;
  // Declared last so that it is destroyed first, while the clock fields, the device layer and the
  // rig it uses still exist.
  std::unique_ptr<HostThread> thread;
};

TEST_F(HostTest, OpensTheDefaultOutputAndPublishesWhatPlays) {
  // Values planted as if an earlier output had played; the checks below find them cleared, which a
  // fresh state could not prove.
  rig.state().callbacks = 99;
  rig.state().last_callback = harmalux::MonoClock::now();
  const Printed lines = serve(output(std::nullopt, 256));
  EXPECT_EQ(lines.out, "[audio] Speakers · 48000 Hz · 256 frames · Fake\n");
  EXPECT_EQ(lines.err, "");
  EXPECT_EQ(revision->load(), 1u);
  EXPECT_TRUE(FOLLOWS_DEFAULT_OUTPUT.load());

  const EngineInfo now = info->read();
  EXPECT_EQ(now.device, "Speakers");
  EXPECT_EQ(now.outputs, (std::vector<std::string>{"Speakers", "Headphones"}));
  EXPECT_EQ(now.driver, "Fake");
  EXPECT_FALSE(now.buffer_range);
  EXPECT_EQ(now.sample_rate, 48000u);
  EXPECT_EQ(now.frames, 256u);

  ASSERT_EQ(outputs().size(), 1u);
  EXPECT_EQ(outputs()[0].device_id, "spk");
  EXPECT_TRUE(outputs()[0].started);
  EXPECT_EQ(rig.state().callbacks, 0u) << "a new output starts its block count again";
  EXPECT_FALSE(rig.state().last_callback);

  // The stream renders the audio state: a note played by a command is heard.
  rig.push(synth::Command::NoteOn{69, 100});
  // Eight blocks of 256 frames are 2048 frames, about 43 ms at 48000 Hz: enough for the note's
  // attack to pass the 0.01 threshold.
  play(8);
  EXPECT_GT(testing::peak(outputs()[0].last_block), 0.01f);
  EXPECT_EQ(rig.state().callbacks, 8u);
}

TEST_F(HostTest, BuffersAreClampedIntoTheDeviceRangeAndTheFormatReachesTheAudioState) {
  struct Case {
    std::string device;
    std::uint32_t requested;
    std::uint32_t frames;
    std::uint32_t rate;
    std::optional<BufferRange> range;
  };
  // With a range of 32 to 4096, a request for 16 becomes 32, 8192 becomes 4096 and 512 stays.
  // Speakers has no range, so its 16 goes through unchanged.
  const std::vector<Case> cases{
      {"Headphones", 16, 32, 44100, BufferRange{32, 4096}},
      {"Headphones", 8192, 4096, 44100, BufferRange{32, 4096}},
      {"Headphones", 512, 512, 44100, BufferRange{32, 4096}},
      {"Speakers", 16, 16, 48000, std::nullopt},
  };
  for (const auto& c : cases) {
    serve(output(c.device, c.requested));
    const EngineInfo now = info->read();
    EXPECT_EQ(now.frames, c.frames) << c.device << " " << c.requested;
    EXPECT_EQ(now.sample_rate, c.rate);
    EXPECT_EQ(now.buffer_range.has_value(), c.range.has_value());
    if (now.buffer_range && c.range) {
      EXPECT_EQ(now.buffer_range->min, c.range->min);
    }
    // The clamped count must reach the stream itself, not just the published status; the rate
    // likewise has to reach both the audio state and its sound source, or notes would sound at the
    // wrong pitch.
    EXPECT_EQ(outputs().at(0).spec.frames, c.frames);
    EXPECT_EQ(rig.state().sample_rate, c.rate);
    EXPECT_EQ(rig.state().source->get().sample_rate, c.rate);
  }
  // One revision for each request served, four here, although three of them name the same device.
  EXPECT_EQ(revision->load(), cases.size());
}

TEST_F(HostTest, AFailedOpeningReportsItsTextAndLeavesTheOutputClosed) {
  const std::vector<FailureCase> cases{
      {"list", [](FakeAudioHost& f) { f.set_list_error("Connection refused"); }, std::nullopt,
       "No audio outputs: Connection refused"},
      {"absent", [](FakeAudioHost&) {}, "Nowhere", "That audio output is not available"},
      {"no default", [](FakeAudioHost& f) { f.set_default_output(""); }, std::nullopt,
       "That audio output is not available"},
      {"format",
       [](FakeAudioHost& f) {
         // Adding a device under the id "spk" makes the default lookup land on one that fails. The
         // texts after the format belong to the format query, the build and the start, in that
         // order, and each is expected after the colon of its message.
         f.add_device({{"Speakers", "spk", true, false}, {2, 48000, std::nullopt}, "Not supported"});
       },
       std::nullopt, "The output has no usable format: Not supported"},
      {"build",
       [](FakeAudioHost& f) {
         f.add_device({{"Speakers", "spk", true, false}, {2, 48000, std::nullopt}, "", "Access denied"});
       },
       std::nullopt, "Could not open the output at 256 frames: Access denied"},
      {"start",
       [](FakeAudioHost& f) {
         f.add_device({{"Speakers", "spk", true, false}, {2, 48000, std::nullopt}, "", "", "Device busy"});
       },
       std::nullopt, "Could not start the output: Device busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // A working output comes first, so that there is an old stream to drop and an old status to
    // keep. It also brings the revision to 1, so the failed request must make it 2.
    serve(output("Headphones"));
    const EngineInfo before = info->read();
    const std::uint64_t revisions = revision->load();

    c.arrange(*fake);
    const Printed lines = serve(output(c.device));
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err, "[audio] " + c.text + "\n");
    EXPECT_EQ(problems(), std::vector<std::string>{c.text});
    EXPECT_EQ(revision->load(), revisions + 1) << "a failed request counts too";
    EXPECT_FALSE(host().output_open());
    EXPECT_TRUE(outputs().empty()) << "the old output was dropped first";
    EXPECT_EQ(info->read().device, before.device) << "the published status stays";
    EXPECT_EQ(info->read().sample_rate, before.sample_rate);

  }
}

// Who decides the device after a request: the request, or the system default.
TEST_F(HostTest, FollowingTheDefaultEndsOnlyWithAnotherNamedDevice) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> requests;
    bool follows;
    std::string after_default_moves;  // the device playing once the default became Headphones
  };
  // In the second row, naming Speakers while it already plays as the default keeps the following.
  // In the third, Headphones ends it, and going back to Speakers does not restore it although
  // Speakers is still the default. In the last, a request without a device starts it again.
  const std::vector<Case> cases{
      {"no device", {std::nullopt}, true, "Headphones"},
      {"the device already playing as default", {std::nullopt, "Speakers"}, true, "Headphones"},
      {"another device", {std::nullopt, "Headphones", "Speakers"}, false, "Speakers"},
      {"no device again", {"Speakers", std::nullopt}, true, "Headphones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    for (const auto& device : c.requests) serve(output(device));
    EXPECT_EQ(FOLLOWS_DEFAULT_OUTPUT.load(), c.follows);

    // Moves the default from Speakers to Headphones; whether the next watch pass reacts shows who
    // decides the device.
    fake->set_default_output("hp");
    const Printed lines = idle();
    EXPECT_EQ(lines.out, c.follows ? "[audio] the system's output changed — opening the output again\n"
                                     "[audio] Headphones · 44100 Hz · 256 frames · Fake\n"
                                   : "");
    EXPECT_EQ(info->read().device, c.after_default_moves);
  }
}

// Each reason the watch finds reopens the output on the last request, prints its line and counts
// a revision; without a reason nothing happens.
TEST_F(HostTest, TheWatchReopensTheOutputForEachReason) {
  struct Case {
    std::string name;
    // Takes the fixture rather than the fake, because some reasons lie in the clocks and others in
    // the devices.
    std::function<void(HostTest&)> arrange;
    std::string reason;  // empty: nothing happens
  };
  // The rows stand on both sides of each limit. A wall clock jump of 11 s counts as a wake and one
  // of 9 s does not. Silence of 1501 ms counts as a stall and 1500 ms does not, and even 5000 ms
  // is ignored when the output is 9 s old. A changed rate has no such grace: it is acted on 1 s
  // after opening.
  const std::vector<Case> cases{
      {"lost", [](HostTest& t) { t.fake->kill_streams("Entity killed"); }, "the output was lost"},
      {"default changed", [](HostTest& t) { t.fake->set_default_output("hp"); }, "the system's output changed"},
      {"woke", [](HostTest& t) { t.wall += 11s; }, "the computer woke from sleep"},
      {"wall clock moved 9 s", [](HostTest& t) { t.wall += 9s; }, ""},
      {"wall clock went back", [](HostTest& t) { t.wall -= 1h; }, ""},
      {"stalled", [](HostTest& t) { t.silent_for(1501, 11s); }, "the output stopped asking for sound"},
      {"quiet for 1.5 s exactly", [](HostTest& t) { t.silent_for(1500, 11s); }, ""},
      {"stalled right after opening", [](HostTest& t) { t.silent_for(5000, 9s); }, ""},
      {"rate changed", [](HostTest& t) { t.fake->set_sample_rate("spk", 44100); }, "the output's sample rate changed"},
      {"rate changed right after opening", [](HostTest& t) { t.fake->set_sample_rate("spk", 96000); t.mono += 1s; },
       "the output's sample rate changed"},
      {"lost before the default changed",
       [](HostTest& t) {
         // Both reasons hold at once here. A single line is expected, the one for the loss, and
         // the single reopening already lands on the new default.
         t.fake->set_default_output("hp");
         t.fake->kill_streams();
       },
       "the output was lost"},
      {"nothing", [](HostTest&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    serve(output(std::nullopt));
    play();
    // Puts the millisecond clock level with the last callback, so that the silence is zero and
    // rows about other reasons cannot also look like a stall.
    ms = LAST_CALLBACK_MS.load();
    const std::uint64_t revisions = revision->load();
    const auto streams_before = outputs().size();

    (void)printed([&] { c.arrange(*this); });  // a loss prints the layer's text
    const Printed lines = idle();
    if (c.reason.empty()) {
      EXPECT_EQ(lines.out, "");
      EXPECT_EQ(revision->load(), revisions);
    } else {
      const EngineInfo now = info->read();
      // Built from the published status, since the device and rate differ by row: the moved
      // default gives Headphones at 44100 Hz, while a loss alone gives Speakers at 48000 Hz.
      EXPECT_EQ(lines.out, "[audio] " + c.reason + " — opening the output again\n" + "[audio] " + now.device + " · " +
                               std::to_string(now.sample_rate) + " Hz · 256 frames · Fake\n");
      EXPECT_EQ(revision->load(), revisions + 1);
      EXPECT_EQ(now.sample_rate, rig.state().sample_rate);
      ASSERT_EQ(outputs().size(), 1u);
      EXPECT_FALSE(outputs()[0].failed) << "a new stream";
      // `play` had brought the old stream to 4 callbacks, so a zero shows that this one was newly
      // made.
      EXPECT_EQ(outputs()[0].callbacks, 0u);
    }
    EXPECT_EQ(streams_before, 1u);
    EXPECT_EQ(lines.err, "");
    EXPECT_FALSE(OUTPUT_LOST.load()) << "the watch takes the loss";
  }
}

// The callback just prints and sets the flag; the reopening is left to the next watch pass, which
// is why no pass is run here.
TEST_F(HostTest, TheErrorCallbackPrintsTheLayersTextAndMarksTheOutputLost) {
  serve(output(std::nullopt));
  const Printed lines = printed([&] { fake->kill_streams("Connection terminated"); });
  EXPECT_EQ(lines.err, "[audio] Connection terminated\n");
  EXPECT_TRUE(OUTPUT_LOST.load());
}

TEST_F(HostTest, NothingReopensBeforeTheFirstOutputRequest) {
  // The thread must exist before the changes below, otherwise it would start with them as its
  // normal state and have nothing to notice.
  host();
  OUTPUT_LOST = true;
  wall += 1h;
  fake->set_default_output("hp");
  const Printed lines = idle();
  EXPECT_EQ(lines.out, "");
  EXPECT_FALSE(host().output_open());
  EXPECT_EQ(revision->load(), 0u);

  // The watch still took note: the new default is no change once an output plays.
  serve(output(std::nullopt));
  EXPECT_EQ(idle().out, "");
}

TEST_F(HostTest, ANamedOutputThatVanishesIsReportedAfterTheLoss) {
  serve(output("Headphones"));
  const Printed lost = printed([&] { fake->remove_device("hp"); });
  EXPECT_EQ(lost.err, "[audio] Entity killed\n");
  // Drops anything reported so far, so that the check after the watch pass sees the text of the
  // failed reopening alone.
  problems();

  const Printed lines = idle();
  EXPECT_EQ(lines.out, "[audio] the output was lost — opening the output again\n");
  EXPECT_EQ(lines.err, "[audio] That audio output is not available\n");
  EXPECT_EQ(problems(), std::vector<std::string>{"That audio output is not available"});
  EXPECT_FALSE(host().output_open());
  EXPECT_EQ(info->read().device, "Headphones");

  // After a failed opening only a reason of the watch retries, still for the named device.
  EXPECT_EQ(idle().out, "");
  fake->add_device({{"Headphones", "hp", true, false}, {2, 44100, BufferRange{32, 4096}}});
  // The device is back, but the retry is brought about by this jump, which the watch reads as a
  // wake from sleep.
  wall += 11s;
  EXPECT_EQ(idle().out,
            "[audio] the computer woke from sleep — opening the output again\n"
            "[audio] Headphones · 44100 Hz · 256 frames · Fake\n");
}

TEST_F(HostTest, TheInputOpensOnRequestAndFeedsTheHub) {
  // The second value is the input's latency and appears as "5.0 ms" in the printed line.
  fake->set_latencies(0ms, 5ms);
  // A buffer arrives while the input opens, so that its latency is measured.
  fake->set_capture_on_start(true);
  const Printed lines = serve(open_input());

  EXPECT_EQ(lines.out, "[input] Mic · 48000 Hz · 1 channel(s) · 5.0 ms\n");
  EXPECT_EQ(revision->load(), 1u);
  ASSERT_TRUE(hub->info.value);
  EXPECT_EQ(hub->info.value->device, "Mic");
  EXPECT_EQ(hub->info.value->inputs, (std::vector<std::string>{"Mic", "Line In"}));
  EXPECT_EQ(hub->devices.value, hub->info.value->inputs);
  EXPECT_TRUE(hub->capture.value);
  // The audio state gets its monitor when the input opens and loses it on closing, so its presence
  // tells whether the output callback has an input to work with.
  EXPECT_TRUE(rig.state().monitor);
  EXPECT_EQ(fake->streams().at(0).spec.frames, 32u) << "with no output open the input takes 32 frames";
}

TEST_F(HostTest, InputRequestsKeepReplaceOrCloseTheInput) {
  serve(output(std::nullopt, 128));
  EXPECT_EQ(serve(open_input()).out, "[input] Mic · 48000 Hz · 1 channel(s) · 0.0 ms\n");
  // The output was opened first, so the input is the stream at index 1.
  EXPECT_EQ(fake->streams().at(1).spec.frames, 128u) << "the output's frames";

  // Without a device, or with the open one's name, the open input stays, even when the default moved.
  fake->set_default_input("line");
  EXPECT_EQ(serve(open_input()).out, "");
  EXPECT_EQ(serve(open_input("Mic")).out, "");
  EXPECT_EQ(hub->info.value->device, "Mic");

  // Reopening the output leaves the input alone.
  serve(output(std::nullopt, 512));
  // One replaced output and the untouched input: a leaked old output would make this three.
  EXPECT_EQ(fake->streams().size(), 2u);
  EXPECT_TRUE(host().input_open());

  // The old input is closed before the new one opens, which the order of the two printed lines
  // shows.
  EXPECT_EQ(serve(open_input("Line In")).out,
            "[input] closed\n[input] Line In · 96000 Hz · 4 channel(s) · 0.0 ms\n");
  EXPECT_EQ(hub->info.value->channels, 4u);

  EXPECT_EQ(serve({HostRequest::CloseInput{}}).out, "[input] closed\n");
  EXPECT_FALSE(hub->info.value);
  EXPECT_FALSE(hub->capture.value);
  EXPECT_FALSE(rig.state().monitor);
  EXPECT_EQ(serve({HostRequest::CloseInput{}}).out, "") << "closing nothing prints nothing";
  // Two output requests, four to open an input and two to close it. Those that kept the open input
  // or had nothing to close count as well.
  EXPECT_EQ(revision->load(), 8u);
}

TEST_F(HostTest, AFailedInputReportsItsTextAndChangesNothing) {
  // "Speakers" exists but is no input, so it must be refused rather than replaced by the default
  // Mic. The other rows fail one step later each: format, build, start.
  const std::vector<FailureCase> cases{
      {"list", [](FakeAudioHost& f) { f.set_list_error("Connection refused"); }, std::nullopt,
       "No audio inputs: Connection refused"},
      {"unknown name though a default exists", [](FakeAudioHost&) {}, "Speakers", "That audio input is not available"},
      {"format", [](FakeAudioHost& f) { f.add_device({{"Mic", "mic", false, true}, {1, 48000, {}}, "Bad format"}); },
       std::nullopt, "The input has no usable format: Bad format"},
      {"build", [](FakeAudioHost& f) { f.add_device({{"Mic", "mic", false, true}, {1, 48000, {}}, "", "Busy"}); },
       std::nullopt, "Could not open the input: Busy"},
      {"start",
       [](FakeAudioHost& f) { f.add_device({{"Mic", "mic", false, true}, {1, 48000, {}}, "", "", "Refused"}); },
       std::nullopt, "Could not start the input: Refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.arrange(*fake);
    const Printed lines = serve(open_input(c.device));
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err, "[input] " + c.text + "\n");
    EXPECT_EQ(problems(), std::vector<std::string>{c.text});
    // The failed request still counts as a revision, although nothing else that is published
    // changes.
    EXPECT_EQ(revision->load(), 1u);
    EXPECT_FALSE(host().input_open());
    EXPECT_FALSE(hub->info.value);
    EXPECT_FALSE(hub->capture.value);
    EXPECT_FALSE(rig.state().monitor);
    // Holds for the start failure too: a stream that was built but could not start must not stay
    // behind.
    EXPECT_TRUE(fake->streams().empty());
  }
}

TEST_F(HostTest, TheInputsPeakFollowsWhatItCapturesWithoutTouchingTheHeap) {
  serve(output(std::nullopt));
  serve(open_input());
  fake->set_input_signal({0.25f, -0.5f, 0.1f});
  // Opened after both requests and the signal are in place, so that their allocations are not
  // counted, just those made while the 64 blocks run.
  harmalux::testing::AudioThreadScope scope;
  fake->advance(64);
  EXPECT_EQ(scope.counted().allocations, 0u);
  EXPECT_EQ(scope.counted().frees, 0u);
  // The largest sample by size is -0.5, so the peak is 0.5; taking the largest signed value would
  // give 0.25. Both peaks must get it.
  EXPECT_EQ(input::peak_value(*hub->stats_peak), 0.5f);
  EXPECT_EQ(input::peak_value(*hub->levels_peak), 0.5f);
}

TEST_F(HostTest, TheThreadServesRequestsUntilEverySenderIsGone) {
  auto problems_end = make_channel<std::string>();
  // Unlike the tests above, this one runs the real thread, so its effects have to be waited for.
  HostRequestSender requests = spawn_host(HostLinks{rig.audio, info, hub, revision, problems_end.sender}, fake);
  ASSERT_TRUE(requests.send(output(std::nullopt)));
  ASSERT_TRUE(requests.send(open_input()));
  // The revision reaches 2 once both requests are served, which makes it the signal that the
  // streams can be counted.
  EXPECT_TRUE(harmalux::testing::wait_until([&] { return revision->load() == 2; }, harmalux::testing::HANG_LIMIT));
  EXPECT_EQ(fake->streams().size(), 2u);

  // Overwrites the one sender with an empty one. That closes the channel, and the closed channel
  // is what ends the thread.
  requests = HostRequestSender();
  EXPECT_TRUE(harmalux::testing::wait_until([&] { return fake->streams().empty(); }, harmalux::testing::HANG_LIMIT))
      << "both streams dropped when the thread ends";
}

TEST(HostChannel, DeliversInOrderAndClosesWithTheLastSender) {
  auto [sender, receiver] = make_channel<int>();
  HostRequestSender unused;
  // A sender made without a channel has nobody to send to, so `send` returns false instead of
  // failing.
  EXPECT_FALSE(unused.send(HostRequest{HostRequest::CloseInput{}}));
  Sender<int> second = sender;
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(second.send(2));
  // Both copies must be replaced: the channel stays open as long as one sender is left.
  sender = Sender<int>();
  second = Sender<int>();
  EXPECT_EQ(receiver.receive_for(0ms).item, 1) << "what was sent before closing still arrives";
  EXPECT_EQ(receiver.receive_for(0ms).item, 2);
  // Must return at once because the channel is closed and empty; if closing did not wake the
  // receiver, the test would hang for the hour.
  EXPECT_TRUE(receiver.receive_for(1h).closed);

  auto other = make_channel<int>();
  // With a sender still alive the wait runs out, and the result has neither an item nor the closed
  // mark. The caller can thus tell a quiet channel from a finished one.
  const auto waited = other.receiver.receive_for(1ms);
  EXPECT_FALSE(waited.item);
  EXPECT_FALSE(waited.closed);
  // The other direction: replacing the receiver ends the channel for its senders, and `send`
  // reports it by returning false.
  other.receiver = Receiver<int>();
  EXPECT_FALSE(other.sender.send(3)) << "nobody listens";
}

}  // namespace
}  // namespace native_engine::audio

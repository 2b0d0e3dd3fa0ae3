// The audio-host thread on the private PulseAudio server, with null sinks of its own so that tests
// beside it on test_out_a and test_out_b are never disturbed; the default sink is put back after.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_rig.h"
#include "engine/audio/audio_host.h"
#include "platform/audio/device_names.h"
#include "platform/audio/pulse_host.h"
#include "pulse_tone.h"
#include "wait_until.h"

namespace native_engine::audio {
namespace {

using namespace std::chrono_literals;
using harmalux::testing::first_line;
using harmalux::testing::median_pitch;
using harmalux::testing::OwnSink;
using harmalux::testing::run_program;
using harmalux::testing::wait_until;
using harmalux::testing::HANG_LIMIT;

constexpr double RATE = 48000.0;

class PulseHostThread : public ::testing::Test {
 protected:
  void SetUp() override {
    OUTPUT_LOST = false;
    if (auto name = run_program({"pactl", "get-default-sink"})) original_default = first_line(*name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    finish();
    if (!original_default.empty()) run_program({"pactl", "set-default-sink", original_default});
  }

  void start() { requests = spawn_host(HostLinks{rig.audio, info, hub, revision, problems.sender}, pulse); }
  void send(HostRequest request) { ASSERT_TRUE(requests.send(std::move(request))); }

  // Ends the thread (it drops its streams and every handle it took), then hands back what was printed.
  void finish() {
    if (finished) return;
    finished = true;
    requests = HostRequestSender();
    EXPECT_TRUE(wait_until([&] { return rig.audio.use_count() == 1; }, HANG_LIMIT)) << "the thread ended";
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    // Shown again, with any failure reported while they were captured.
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
  }

  bool sink_listed(const std::string& name) {
    const auto names = output_device_names(*pulse);
    return std::ranges::find(names, name) != names.end();
  }
  bool plays_on(const std::string& name) { return info->read().device == name; }
  bool input_open() {
    const std::scoped_lock lock(hub->info.mutex);
    return hub->info.value.has_value();
  }
  bool called_back() {
    const std::scoped_lock lock(rig.audio->mutex);
    return rig.state().callbacks > 0;
  }
  // Opens the output and waits for its first block (the first can take 2 s on an idle null sink).
  void open_output_on(std::optional<std::string> device, const std::string& expected) {
    send({HostRequest::Output{std::move(device), 256}});
    ASSERT_TRUE(wait_until([&] { return plays_on(expected); }, HANG_LIMIT)) << "now " << info->read().device;
    ASSERT_TRUE(wait_until([&] { return called_back(); }, HANG_LIMIT)) << "no first callback";
  }
  std::vector<float> drain_capture_left() {
    std::vector<float> left;
    const std::scoped_lock lock(hub->capture.mutex);
    if (!hub->capture.value) return left;
    float pair[2];
    while (hub->capture.value->samples.pop_slice(pair) == 2) left.push_back(pair[0]);
    return left;
  }
  float take_peak() { return std::bit_cast<float>(hub->stats_peak->exchange(0)); }

  std::shared_ptr<platform::AudioHost> pulse = platform::make_pulse_host();
  testing::Rig rig;
  std::shared_ptr<LockedEngineInfo> info = std::make_shared<LockedEngineInfo>();
  std::shared_ptr<input::InputHub> hub = std::make_shared<input::InputHub>();
  Revision revision = std::make_shared<std::atomic<std::uint64_t>>(0);
  ChannelEnds<std::string> problems = make_channel<std::string>();
  HostRequestSender requests;
  std::string original_default;
  bool finished = false;
  std::string out;
  std::string err;
};

// A note played by a command comes back from the sink's monitor, opened as the input, at its pitch;
// the input's peak rises while it sounds and falls back once it is released.
TEST_F(PulseHostThread, ANotePlayedOnTheOutputComesBackThroughTheInput) {
  OwnSink sink("harmalux_host_tone");
  ASSERT_TRUE(wait_until([&] { return sink_listed(sink.name); }, HANG_LIMIT));
  start();
  open_output_on(sink.name, sink.name);
  send({HostRequest::OpenInput{"Monitor of " + sink.name}});
  ASSERT_TRUE(wait_until([&] { return input_open(); }, HANG_LIMIT));
  hub->recording->store(true);

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(take_peak(), 0.0f) << "silence before the note";
  drain_capture_left();

  rig.push(synth::Command::NoteOn{69, 100});
  std::vector<float> heard;
  ASSERT_TRUE(wait_until(
      [&] {
        for (float v : drain_capture_left()) {
          if (!heard.empty() || std::fabs(v) > 0.01f) heard.push_back(v);
        }
        return heard.size() >= static_cast<std::size_t>(RATE * 1.2);
      },
      10s))
      << "heard " << heard.size() << " frames";
  EXPECT_GT(take_peak(), 0.05f) << "the peak follows the note";
  // The attack is left out; the held note is measured.
  const std::vector<float> held(heard.begin() + static_cast<long>(RATE * 0.2), heard.end());
  EXPECT_NEAR(median_pitch(held, RATE), 440.0, 2.0);

  rig.push(synth::Command::AllNotesOff{});
  EXPECT_TRUE(wait_until([&] { return take_peak() == 0.0f; }, HANG_LIMIT))
      << "the peak falls back once the note stops";

  finish();
  EXPECT_NE(out.find("[audio] harmalux_host_tone · 48000 Hz · 256 frames · PulseAudio\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[input] Monitor of harmalux_host_tone · 48000 Hz · 2 channel(s) · "), std::string::npos) << out;
}

// The output follows the system default within the watch period, and reopens on the new default
// when the sink it plays on goes away.
TEST_F(PulseHostThread, FollowsTheDefaultSinkAndReopensWhenItsSinkIsLost) {
  OwnSink first("harmalux_host_a");
  OwnSink second("harmalux_host_b");
  ASSERT_TRUE(wait_until([&] { return sink_listed(first.name) && sink_listed(second.name); }, HANG_LIMIT));
  ASSERT_TRUE(run_program({"pactl", "set-default-sink", first.name}));
  ASSERT_TRUE(wait_until([&] { return default_output_name(*pulse) == first.name; }, HANG_LIMIT));
  start();
  open_output_on(std::nullopt, first.name);

  ASSERT_TRUE(run_program({"pactl", "set-default-sink", second.name}));
  ASSERT_TRUE(wait_until([&] { return plays_on(second.name); }, 6s)) << "followed within the watch period";
  ASSERT_TRUE(wait_until([&] { return called_back(); }, HANG_LIMIT));
  EXPECT_TRUE(FOLLOWS_DEFAULT_OUTPUT.load());

  const std::uint64_t before = revision->load();
  ASSERT_TRUE(second.unload());
  ASSERT_TRUE(wait_until([&] { return revision->load() > before && !plays_on(second.name) && called_back(); }, 8s))
      << "reopened on the new default";

  finish();
  EXPECT_NE(out.find("[audio] harmalux_host_a · 48000 Hz · 256 frames · PulseAudio\n"
                     "[audio] the system's output changed — opening the output again\n"
                     "[audio] harmalux_host_b · 48000 Hz · 256 frames · PulseAudio\n"
                     "[audio] the output was lost — opening the output again\n"),
            std::string::npos)
      << out;
  EXPECT_NE(err.find("[audio] Entity killed\n"), std::string::npos) << err;
}

TEST_F(PulseHostThread, ANamedSinkThatVanishesIsReportedNotAvailable) {
  OwnSink sink("harmalux_host_named");
  ASSERT_TRUE(wait_until([&] { return sink_listed(sink.name); }, HANG_LIMIT));
  start();
  open_output_on(sink.name, sink.name);
  EXPECT_FALSE(FOLLOWS_DEFAULT_OUTPUT.load());

  ASSERT_TRUE(sink.unload());
  std::optional<std::string> problem;
  ASSERT_TRUE(wait_until([&] { return (problem = problems.receiver.try_receive().item).has_value(); }, 8s));
  EXPECT_EQ(*problem, "That audio output is not available");

  finish();
  EXPECT_NE(out.find("[audio] the output was lost — opening the output again\n"), std::string::npos) << out;
  EXPECT_NE(err.find("[audio] Entity killed\n[audio] That audio output is not available\n"), std::string::npos)
      << err;
  EXPECT_EQ(info->read().device, sink.name) << "the status of the last opening stays";
}

}  // namespace
}  // namespace native_engine::audio

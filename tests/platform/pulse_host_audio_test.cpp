// The PulseAudio device layer against the private test server (sinks test_out_a and test_out_b).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <thread>

#include "base/spsc_ring.h"
#include "platform/audio/pulse_host.h"
#include "run_program.h"
#include "scoped_sink.h"
#include "tests/support/wait_until.h"

namespace {

using namespace native_engine::platform;
using namespace std::chrono_literals;
using harmalux::testing::run_program;
using harmalux::testing::ScopedSink;
using harmalux::testing::HANG_LIMIT;
using harmalux::testing::wait_until;

// ScopedSink loads its sinks at this rate too, so the tone test plays and records at the rate of
// its sink.
constexpr std::uint32_t kRate = 48000;
// Frames per block asked for in each StreamSpec; with two channels a callback then gets 256 * 2 =
// 512 interleaved floats.
constexpr std::uint32_t kFrames = 256;

// A failed listing or an unknown id marks the test failed but does not stop it: the caller goes on
// with an empty AudioDevice.
AudioDevice device_with_id(AudioHost& host, const std::string& id) {
  auto devices = host.devices();
  EXPECT_TRUE(devices) << devices.error();
  for (const auto& device : devices.value_or(std::vector<AudioDevice>{})) {
    if (device.id == id) return device;
  }
  ADD_FAILURE() << "no device " << id;
  return {};
}

// An output that counts its blocks and remembers any block of the wrong size or timing.
struct CountingOutput {
  // The counters are atomic because the stream's callbacks raise them while the test's thread
  // polls them.
  std::atomic<int> blocks{0};
  std::atomic<bool> odd_block{false};
  std::atomic<int> errors{0};
  std::string error;  // written once, before errors is raised

  // The callback holds a pointer to this object, so the CountingOutput must outlive the stream it
  // is given to.
  OutputDataCallback data(std::function<void(std::span<float>)> fill = {}) {
    return [this, fill = std::move(fill)](std::span<float> block, const OutputTimestamps& at) mutable {
      if (block.size() != kFrames * 2 || at.playback < at.callback) odd_block = true;
      if (fill) fill(block);
      // Counted after the fill, so a nonzero count means at least one whole block has been
      // produced.
      blocks.fetch_add(1);
    };
  }
  StreamErrorCallback on_error() {
    return [this](const std::string& text) {
      error = text;
      errors.fetch_add(1);
    };
  }
};

TEST(PulseHost, ListsSinksWithTheirDescriptionsAndMonitorsAsInputs) {
  auto host = make_pulse_host();
  EXPECT_EQ(host->driver(), "PulseAudio");
  auto devices = host->devices();
  ASSERT_TRUE(devices) << devices.error();
  // Each row is name, id, output, input. Rows are searched for one by one with all fields
  // compared, so further sinks on the server do no harm.
  const std::vector<AudioDevice> expected{
      {"Test_Output_A", "test_out_a", true, false},
      {"Test_Output_B", "test_out_b", true, false},
      {"Monitor of Test_Output_A", "test_out_a.monitor", false, true},
      {"Monitor of Test_Output_B", "test_out_b.monitor", false, true},
  };
  for (const auto& device : expected) {
    EXPECT_NE(std::ranges::find(*devices, device), devices->end()) << device.id;
  }
  // Outputs come before inputs.
  EXPECT_TRUE(std::ranges::is_sorted(*devices, std::greater<>(), &AudioDevice::output));

  // The default is test_out_a, but a test beside this one may switch it to test_out_b for a moment.
  const auto output = host->default_output();
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->id == "test_out_a" || output->id == "test_out_b") << output->id;
  const auto config = host->default_output_config(*output);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->channels, 2);
  EXPECT_EQ(config->sample_rate, kRate);
  EXPECT_FALSE(config->buffer_range);
  // Only the direction is checked, so this holds whichever source is the default at the moment.
  const auto input = host->default_input();
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->input);

  EXPECT_EQ(host->default_output_config({"Gone", "no_such_sink", true, false}).error(), "No such entity");
}

TEST(PulseHost, RefusesStreamsItCannotBuild) {
  auto host = make_pulse_host();
  struct Case {
    std::optional<AudioDevice> device;
    StreamSpec spec;
    std::string error;
  };
  // Each row breaks one thing: channels, rate, block size, then the sink itself. Rows without a
  // device can only fail for their spec.
  const std::vector<Case> cases{
      {std::nullopt, {0, kRate, kFrames}, "Invalid argument"},
      {std::nullopt, {2, 0, kFrames}, "Invalid argument"},
      {std::nullopt, {2, kRate, 0}, "Invalid argument"},
      {AudioDevice{"Gone", "no_such_sink", true, false}, {2, kRate, kFrames}, "No such entity"},
  };
  for (auto& c : cases) {
    CountingOutput output;
    auto stream = host->open_output(c.device, c.spec, output.data(), output.on_error());
    // Fatal, because error() may only be read when no stream was returned.
    ASSERT_FALSE(stream) << c.error;
    EXPECT_EQ(stream.error(), c.error);
  }
}

// A tone played on a sink comes back from its monitor at the same pitch and level, in fixed blocks
// whatever sizes the server asks for.
TEST(PulseHost, ToneWrittenToASinkComesBackFromItsMonitor) {
  ScopedSink scoped("test_out_tone");
  ASSERT_FALSE(scoped.module.empty());
  auto host = make_pulse_host();
  const AudioDevice sink = device_with_id(*host, "test_out_tone");
  const AudioDevice monitor = device_with_id(*host, "test_out_tone.monitor");

  // Room for six seconds of stereo (576000 samples). The input callback is the one producer and
  // the wait loop below the one consumer.
  auto [into_capture, capture] = harmalux::make_spsc_ring<float>(kRate * 2 * 6);
  // Declared before the streams, as are the ring and later the phase: when an ASSERT returns
  // early, locals go in reverse order, so the streams are destroyed before what their callbacks
  // refer to.
  std::atomic<bool> late_capture{false};
  auto input = host->open_input(
      monitor, {2, kRate, kFrames},
      [&into_capture, &late_capture](std::span<const float> samples, const InputTimestamps& at) {
        // A captured block may be shorter than 512 samples but not longer, and its sound cannot be
        // newer than the callback that delivers it.
        if (at.capture > at.callback || samples.size() > kFrames * 2) late_capture = true;
        into_capture.push_slice(samples);
      },
      [](const std::string&) {});
  ASSERT_TRUE(input) << input.error();

  CountingOutput output;
  // Kept outside the callback so the sine runs on across block borders; starting each block at
  // zero would add jumps and false crossings.
  double phase = 0.0;
  auto stream = host->open_output(sink, {2, kRate, kFrames}, output.data([&phase](std::span<float> block) {
    for (std::size_t i = 0; i < block.size(); i += 2) {
      block[i] = block[i + 1] = static_cast<float>(0.5 * std::sin(phase));
      phase += 2.0 * std::numbers::pi * 440.0 / kRate;
    }
  }), output.on_error());
  ASSERT_TRUE(stream) << stream.error();
  // The server decides the real buffer sizes, so only their relation is checked: the target must
  // hold at least one request.
  EXPECT_GE((*stream)->granted().request_frames, 1u);
  EXPECT_GE((*stream)->granted().target_frames, (*stream)->granted().request_frames);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(output.blocks.load(), 0) << "no callback before start";

  // Capture starts first, so the beginning of the tone is not missed; the silence it records until
  // then is dropped below.
  ASSERT_TRUE((*input)->start());
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(wait_until([&] { return output.blocks.load() > 0; }, HANG_LIMIT)) << "no first output callback";

  // Pitch from the median distance between rising zero crossings in the last second heard, so
  // that a dropout on a loaded machine (a gap of silence) does not change the measured pitch.
  float peak = 0.0f;
  std::vector<double> periods;
  bool channels_equal = true;
  // Runs again on each poll, so it clears its results first; the values of the last run are the
  // ones checked at the end.
  const auto measure = [&](std::span<const float> tail) {
    peak = 0.0f;
    periods.clear();
    channels_equal = true;
    double last_rise = -1.0;
    for (std::size_t i = 0; i < tail.size(); i += 2) {
      peak = std::max(peak, std::fabs(tail[i]));
      channels_equal = channels_equal && tail[i] == tail[i + 1];
      // Looks at left samples only, two apart. Starting at i = 2 keeps tail[i - 2] in range and i
      // / 2 - 1 from wrapping below zero.
      if (i >= 2 && tail[i - 2] < 0.0f && tail[i] >= 0.0f) {
        // Places the crossing between two frames by a straight line. With i = 20, tail[18] = -0.01
        // and tail[20] = 0.03 this is 9 + 0.25 = 9.25; whole frames alone would be too coarse for
        // a period of about 109.09 frames.
        const double frame = i / 2 - 1 + tail[i - 2] / (tail[i - 2] - tail[i]);
        if (last_rise >= 0.0) periods.push_back(frame - last_rise);
        last_rise = frame;
      }
    }
  };
  // Skip the lead-in (silence before the tone reached the monitor), then listen until the last
  // second holds enough of the tone to measure: dropouts on a loaded machine leave gaps in it.
  std::vector<float> heard;
  ASSERT_TRUE(wait_until(
      [&] {
        float sample = 0.0f;
        while (capture.pop_slice(std::span(&sample, 1)) == 1) {
          // Both channels carry the same value, so the first sample above 0.1 is a left one and
          // even indexes in heard stay left.
          if (!heard.empty() || std::fabs(sample) > 0.1f) heard.push_back(sample);
        }
        // Waits for 144000 samples, 1.5 seconds, so the last second measured begins at least half
        // a second after the onset.
        if (heard.size() < kRate * 2 * 3 / 2) return false;
        measure(std::span<const float>(heard.end() - kRate * 2, heard.end()));
        // An unbroken second at 440 Hz gives about 439 periods; more than 100 is enough for the
        // median and leaves room for gaps.
        return periods.size() > 100;
      },
      60s))
      << "heard " << heard.size() << " samples, " << periods.size() << " periods in the last second";
  stream->reset();
  input->reset();

  EXPECT_TRUE(channels_equal);
  // The wait above guarantees a non-empty list here. A gap makes one long period, which moves the
  // median hardly at all but would pull an average.
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  // 440 Hz is 48000 / 109.09; the tolerance accepts medians from about 108.35 to 109.84 frames.
  EXPECT_NEAR(kRate / periods[periods.size() / 2], 440.0, 3.0);
  EXPECT_FALSE(output.odd_block);
  EXPECT_FALSE(late_capture);
  EXPECT_EQ(output.errors.load(), 0);
}

// Streams pinned to a sink fail with the server's text when the sink goes away.
TEST(PulseHost, PinnedOutputIsLostWhenItsSinkIsUnloaded) {
  ScopedSink scoped("test_out_tmp");
  ASSERT_FALSE(scoped.module.empty());
  auto host = make_pulse_host();
  const AudioDevice sink = device_with_id(*host, "test_out_tmp");
  const DeviceChanges before = host->changes();
  CountingOutput output;
  auto stream = host->open_output(sink, {2, kRate, kFrames}, output.data(), output.on_error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  // The sink is removed only once the stream is known to be running.
  ASSERT_TRUE(wait_until([&] { return output.blocks.load() > 0; }, HANG_LIMIT));

  // unload() also clears the module index, so the ScopedSink destructor does not unload it a
  // second time.
  ASSERT_TRUE(scoped.unload());
  ASSERT_TRUE(wait_until([&] { return output.errors.load() > 0; }, HANG_LIMIT));
  EXPECT_EQ(output.error, "Entity killed");
  EXPECT_TRUE(wait_until([&] { return host->changes().devices > before.devices; }, HANG_LIMIT));
  // Leaves time for a second, unwanted report to arrive before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(output.errors.load(), 1) << "reported once";
  const auto devices = host->devices();
  ASSERT_TRUE(devices);
  EXPECT_EQ(std::ranges::find(*devices, "test_out_tmp", &AudioDevice::id), devices->end());
}

TEST(PulseHost, NoticesTheDefaultOutputChange) {
  auto host = make_pulse_host();
  ASSERT_TRUE(host->default_output());
  const DeviceChanges before = host->changes();
  // Set up before the switch, so the default goes back to test_out_a even when a later ASSERT
  // leaves the test early.
  struct Restore {
    ~Restore() { run_program({"pactl", "set-default-sink", "test_out_a"}); }
  } restore;
  ASSERT_TRUE(run_program({"pactl", "set-default-sink", "test_out_b"}));
  // The change reaches the host some time after pactl returns, so the counter is polled before the
  // new default is read.
  EXPECT_TRUE(wait_until([&] { return host->changes().default_output > before.default_output; }, HANG_LIMIT));
  const auto now = host->default_output();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->name, "Test_Output_B");
}

}  // namespace

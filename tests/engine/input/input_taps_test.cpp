// The input callback's body: stereo frames to the monitor and capture rings, marks and peaks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "engine/input/input_taps.h"

namespace native_engine::input {
namespace {

using namespace std::chrono_literals;

// The recording flag and both peak cells are shared with the tap set through shared pointers, so a
// test can flip recording or empty a peak between buffers without rebuilding anything. The
// pointers must stay declared before the set, whose initializer reads them.
struct Taps {
  std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PeakCell> stats = std::make_shared<PeakCell>(0);
  std::shared_ptr<PeakCell> levels = std::make_shared<PeakCell>(0);
  TapSet set = taps(recording, stats, levels);
  harmalux::Instant at = harmalux::MonoClock::now();

  // Callers build the vector before the scope opens, so only allocations made while the taps
  // handle the buffer are counted, and there must be none.
  void take(const std::vector<float>& buffer, std::uint16_t channels) {
    harmalux::testing::AudioThreadScope scope;
    set.taps.take_buffer(buffer, channels, at);
    EXPECT_EQ(scope.counted().allocations, 0u);
  }
  // The vector takes its length from the ring's current size, so one call empties the ring.
  static std::vector<float> drain(harmalux::RingConsumer<float>& ring) {
    std::vector<float> out(ring.size());
    ring.pop_slice(out);
    return out;
  }
};

TEST(InputTaps, EveryDeviceLayoutBecomesStereoPairs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::uint16_t channels;
    std::vector<float> buffer;
    std::vector<float> stereo;
    // Largest magnitude among the stereo pairs, not in the raw buffer: the four-channel case
    // expects 0.4 although its unused channels hold 0.9, and the leftover 0.7 of a partial frame
    // does not count either.
    float peak;
  };
  const std::vector<Case> cases{
      {"mono doubles its channel", 1, {0.1f, -0.2f}, {0.1f, 0.1f, -0.2f, -0.2f}, 0.2f},
      {"no channels count as one", 0, {0.3f}, {0.3f, 0.3f}, 0.3f},
      {"stereo passes", 2, {0.1f, 0.2f, 0.3f, -0.4f}, {0.1f, 0.2f, 0.3f, -0.4f}, 0.4f},
      {"four channels give their first two", 4, {0.1f, 0.2f, 0.9f, 0.9f, 0.3f, 0.4f, -0.9f, 0.9f},
       {0.1f, 0.2f, 0.3f, 0.4f}, 0.4f},
      {"a trailing partial frame is ignored", 2, {0.1f, 0.2f, 0.7f}, {0.1f, 0.2f}, 0.2f},
      {"NaN never replaces a number", 2, {nan, 0.25f}, {nan, 0.25f}, 0.25f},
      {"an empty buffer peaks at 0", 2, {}, {}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Taps t;
    // Without this the capture ring would stay empty and only the monitor ring would match.
    t.recording->store(true);
    t.take(c.buffer, c.channels);
    for (auto* ring : {&t.set.monitor, &t.set.capture.samples}) {
      const std::vector<float> got = Taps::drain(*ring);
      ASSERT_EQ(got.size(), c.stereo.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN is unequal even to itself, so a passed-through NaN needs the second test.
        EXPECT_TRUE(got[i] == c.stereo[i] || (std::isnan(got[i]) && std::isnan(c.stereo[i]))) << i;
      }
    }
    EXPECT_EQ(peak_value(*t.stats), c.peak);
    EXPECT_EQ(peak_value(*t.levels), c.peak);
  }
}

TEST(InputTaps, PeaksOnlyRiseAndAreEmptiedIndependently) {
  Taps t;
  t.take({0.5f, -0.5f}, 2);
  t.take({0.1f, 0.1f}, 2);
  EXPECT_EQ(peak_value(*t.stats), 0.5f);
  // Emptying one cell lets the next buffer raise it from 0 to 0.2, while the other cell still
  // holds 0.5 from the first buffer.
  t.stats->exchange(0);
  t.take({0.2f, 0.1f}, 2);
  EXPECT_EQ(peak_value(*t.stats), 0.2f);
  EXPECT_EQ(peak_value(*t.levels), 0.5f) << "the other reader's peak is kept";
}

TEST(InputTaps, CapturesAndMarksOnlyWhileRecordingCountingFramesFromEachStart) {
  Taps t;
  const std::vector<float> three_frames(6, 0.1f);
  t.take(three_frames, 2);  // not recording
  t.recording->store(true);
  t.take(three_frames, 2);
  t.at += 1ms;
  t.take({0.1f, 0.1f}, 2);
  t.recording->store(false);
  // This buffer falls between two recordings: it leaves no mark and no captured samples, and the
  // frame count starts over after it.
  t.take(three_frames, 2);
  t.recording->store(true);
  t.take(three_frames, 2);

  std::vector<std::uint64_t> marks;
  while (auto mark = t.set.capture.marks.try_pop()) marks.push_back(mark->frames);
  // The first recording marks its 3-frame buffer at 0 and the next buffer at 3; the second
  // recording marks 0.
  EXPECT_EQ(marks, (std::vector<std::uint64_t>{0, 3, 0})) << "a new recording counts from 0 again";
  // Two samples a frame: 7 recorded frames make 14 samples here, against 13 frames and 26 samples
  // in the monitor ring.
  EXPECT_EQ(t.set.capture.samples.size(), 2u * (3 + 1 + 3));
  EXPECT_EQ(t.set.monitor.size(), 2u * (3 + 3 + 1 + 3 + 3)) << "monitoring runs all the time";
}

TEST(InputTaps, FullRingsDropWholeFramesAndMarks) {
  Taps t;
  // Recording is still off, so this fills the monitor ring alone and leaves the mark ring empty
  // for the second half of the test.
  t.take(std::vector<float>(MONITOR_SAMPLES, 0.0f), 2);
  ASSERT_EQ(t.set.monitor.size(), MONITOR_SAMPLES);
  (void)t.set.monitor.try_pop();  // one free slot: the next frame does not fit and is skipped whole
  t.take({0.7f, 0.8f}, 2);
  EXPECT_EQ(t.set.monitor.size(), MONITOR_SAMPLES - 1) << "no half frame";

  t.recording->store(true);
  // A buffer without frames still leaves a mark, so the mark ring can be filled without any
  // samples; the last five marks find no room and are dropped.
  for (std::size_t i = 0; i < MARK_SLOTS + 5; ++i) t.take({}, 2);
  EXPECT_EQ(t.set.capture.marks.size(), MARK_SLOTS);
}

}  // namespace
}  // namespace native_engine::input

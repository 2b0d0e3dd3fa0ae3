/*
 * Builds takes from captured blocks and checks where they start and how much audio they keep. Each
 * block goes into a sample ring and a mark ring, a drain moves it into the writer, and finishing
 * gives stereo samples with a start in project time, or nothing. The clock that turns instants
 * into project time has to be published before the drain that should anchor on it. Finishing
 * consumes the writer, so it comes last.
 */
#include "engine/input/take.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/alloc_counter.h"

namespace native_engine::input {
namespace {

using namespace std::chrono_literals;

struct Rings {
  // Room for 131072 samples, or 65536 stereo frames, so the largest block used below (30000
  // frames) fits without a drain.
  harmalux::RingEnds<float> samples = harmalux::make_spsc_ring<float>(1 << 17);
  harmalux::RingEnds<CaptureMark> marks = harmalux::make_spsc_ring<CaptureMark>(64);
  CaptureEnds ends{samples.consumer, marks.consumer};

  // Plays the audio callback's part. Zero frames still push a mark, which gives a block that has a
  // time but no audio.
  void capture(std::uint64_t first_frame, harmalux::Instant at, std::size_t frames) {
    ASSERT_TRUE(marks.producer.push(CaptureMark{first_frame, at}));
    std::vector<float> block(2 * frames, 0.1f);
    samples.producer.push_slice(block);
  }
};

const harmalux::Instant t0 = harmalux::MonoClock::now();

TEST(HeardClock, MapsInstantsOnlyWhilePlaying) {
  HeardClock clock;
  EXPECT_EQ(clock.project_time_at(t0), std::nullopt);
  {
    harmalux::testing::AudioThreadScope audio;
    clock.publish(Heard{t0, 2.0, true});
    EXPECT_EQ(audio.counted().allocations, 0u);
  }
  // The clock runs on from the published pair: 10 ms before the instant heard at 2.0 s is 1.99 s.
  EXPECT_NEAR(*clock.project_time_at(t0 - 10ms), 1.99, 1e-9);
  EXPECT_NEAR(*clock.project_time_at(t0 + 500ms), 2.5, 1e-9);
  clock.publish(Heard{t0, 2.0, false});
  EXPECT_EQ(clock.project_time_at(t0), std::nullopt);
}

TEST(TakeWriter, AnchorsWhereThePerformerHeardTheFirstSample) {
  HeardClock clock;
  Rings rings;
  TakeWriter take("lane-1", 48000, false);
  rings.capture(0, t0 - 1s, 100);  // transport stopped: no anchor
  take.drain(rings.ends, clock);
  clock.publish(Heard{t0, 1.0, true});
  // The offset comes from the mark's frame number, 4800 / 48000 = 0.1 s, and not from the 100
  // frames drained so far, which gives a start of 1.0 - 0.1 = 0.9 s.
  rings.capture(4800, t0, 100);  // heard 1.0 s, with 0.1 s captured before it
  rings.capture(4900, t0 + 5s, 100);  // later marks change nothing
  take.drain(rings.ends, clock);
  const auto finished = std::move(take).finish();
  ASSERT_TRUE(finished);
  EXPECT_NEAR(finished->start, 0.9, 1e-9);
  // All three blocks of 100 stereo frames are kept, including the one captured before there was an
  // anchor.
  EXPECT_EQ(finished->samples.size(), 600u);
  EXPECT_EQ(finished->lane, "lane-1");
  EXPECT_TRUE(rings.ends.samples.empty());
}

TEST(TakeWriter, TrimsWhatPrecededTimeZeroAndAnswersNoneWithoutAudio) {
  struct Case {
    bool free;
    bool playing;
    std::size_t frames;
    // No value means that finishing must answer with no take at all.
    std::optional<std::size_t> kept_frames;
    double start;
  };
  const std::vector<Case> cases = {
      {false, false, 1000, std::nullopt, 0.0},  // never anchored
      {true, false, 1000, 1000, 0.0},           // free takes ignore the transport
      {false, true, 30000, 6000, 0.0},          // 0.5 s early: 24000 frames go
      {false, true, 24000, std::nullopt, 0.0},  // nothing left after the trim
      {true, true, 0, std::nullopt, 0.0},       // nothing captured
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.free << c.playing << c.frames);
    HeardClock clock;
    clock.publish(Heard{t0, 0.0, c.playing});
    Rings rings;
    TakeWriter take("lane", 48000, c.free);
    // The clock reads 0.0 at t0, so a block marked 500 ms earlier begins at -0.5 s. At 48000
    // frames a second that trims 24000 frames: 30000 leave 6000, and 24000 leave none.
    rings.capture(0, t0 - 500ms, c.frames);
    take.drain(rings.ends, clock);
    const auto finished = std::move(take).finish();
    ASSERT_EQ(finished.has_value(), c.kept_frames.has_value());
    if (!finished) continue;
    EXPECT_EQ(finished->samples.size(), 2 * *c.kept_frames);
    EXPECT_EQ(finished->start, c.start);
  }
}

TEST(TakeWriter, StopsKeepingAtItsLimitAndStillEmptiesTheRing) {
  HeardClock clock;
  Rings rings;
  // The limit is in frames. Of the 12 offered, the second drain keeps 4 and discards 2, so 10
  // frames or 20 samples remain.
  TakeWriter take("lane", 48000, true, 10);
  rings.capture(0, t0, 6);
  take.drain(rings.ends, clock);
  rings.capture(6, t0, 6);
  take.drain(rings.ends, clock);
  EXPECT_TRUE(rings.ends.samples.empty());
  EXPECT_EQ(std::move(take).finish()->samples.size(), 20u);
}

TEST(CaptureEnds, ClearDropsPendingMarksAndSamples) {
  Rings rings;
  rings.capture(0, t0, 10);
  rings.ends.clear();
  EXPECT_TRUE(rings.ends.samples.empty());
  EXPECT_TRUE(rings.ends.marks.empty());
}

}  // namespace
}  // namespace native_engine::input

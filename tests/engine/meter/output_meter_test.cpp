/*
 * Tests the two halves of the output meter. A tap on the audio side records blocks into peak cells
 * and a sample ring without allocating, and a reader takes the peaks, moves the ring into its
 * history and turns that into frequency bands. The spectrum function is also checked alone, with
 * sines whose bands can be worked out by hand.
 */
#include "engine/meter/output_meter.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/alloc_counter.h"

namespace native_engine::meter {
namespace {

std::vector<float> sine(double frequency, double rate, float amplitude, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  return out;
}

TEST(MeterTap, PeaksAndRingSamplesPerFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string what;
    std::size_t channels;
    std::vector<float> block;
    float left;
    float right;
    std::vector<float> ring;
  };
  // Peaks are the largest magnitudes of the first two channels, and the ring gets their mean for
  // each frame: 0.5 and 0 give 0.25. With three channels the 0.9 in the third counts for nothing,
  // and the lone 0.7 at the end is dropped as an incomplete frame. An empty ring list means that
  // the ring is not compared.
  const std::vector<Case> cases = {
      {"silent right", 2, {0.5f, 0.0f, -0.8f, 0.0f}, 0.8f, 0.0f, {0.25f, -0.4f}},
      {"mono", 1, {0.3f, -0.6f}, 0.6f, 0.6f, {0.3f, -0.6f}},
      {"no channels counts as one", 0, {0.3f}, 0.3f, 0.3f, {0.3f}},
      {"three channels, partial frame", 3, {0.1f, 0.2f, 0.9f, 0.4f, -0.2f, 0.0f, 0.7f}, 0.4f, 0.2f, {0.15f, 0.1f}},
      {"NaN never wins", 2, {nan, 0.5f, 0.2f, nan}, 0.2f, 0.5f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peaks = std::make_shared<PeakCells>();
    auto ring = harmalux::make_spsc_ring<float>(ring_samples);
    MeterTap tap(peaks, ring.producer);
    {
      // The scope closes before the comparisons, so that only record's own allocations are
      // counted.
      harmalux::testing::AudioThreadScope audio;
      tap.record(c.block, c.channels);
      EXPECT_EQ(audio.counted().allocations, 0u);
    }
    // A cell holds the bits of a float, so they must be cast back, not converted as a number.
    EXPECT_EQ(std::bit_cast<float>(peaks->bits[0].load()), c.left);
    EXPECT_EQ(std::bit_cast<float>(peaks->bits[1].load()), c.right);
    if (c.ring.empty()) continue;
    std::vector<float> pushed(ring.consumer.size());
    ring.consumer.pop_slice(pushed);
    ASSERT_EQ(pushed.size(), c.ring.size());
    for (std::size_t i = 0; i < pushed.size(); ++i) EXPECT_FLOAT_EQ(pushed[i], c.ring[i]);
  }
}

TEST(OutputMeter, ReadingsEmptyThePeaksAndKeepTheHistory) {
  auto [tap, reader] = meter();
  auto silent = reader->look(48000, 32);
  EXPECT_EQ(silent.peak_left, 0.0f);
  EXPECT_EQ(silent.bands, std::vector<float>(32, 0.0f));

  // More than the ring holds: the overflow is dropped, the newest 2048 samples are analysed.
  const auto tone = sine(1000, 48000, 0.5f, 10000);
  std::vector<float> stereo;
  for (float s : tone) stereo.insert(stereo.end(), {s, s});
  tap.record(stereo, 2);
  // This frame comes after the ring has overflowed, yet its peaks must still register, since they
  // do not pass through the ring.
  tap.record(std::vector<float>{0.9f, -0.7f}, 2);
  const auto first = reader->look(48000, 32);
  EXPECT_FLOAT_EQ(first.peak_left, 0.9f);
  EXPECT_FLOAT_EQ(first.peak_right, 0.7f);
  const auto again = reader->look(48000, 32);
  EXPECT_EQ(again.peak_left, 0.0f);
  EXPECT_EQ(again.peak_right, 0.0f);
  // Nothing was recorded in between, so the same history must give exactly the same bands.
  EXPECT_EQ(again.bands, first.bands);
  EXPECT_GT(*std::max_element(first.bands.begin(), first.bands.end()), 0.9f);

  tap.record(std::vector<float>{0.4f, 0.4f}, 2);
  // A reading with a rate of 0 and no bands still takes the peaks, which is why the next one finds
  // 0.
  const auto no_bands = reader->look(0, 0);
  EXPECT_TRUE(no_bands.bands.empty());
  EXPECT_FLOAT_EQ(no_bands.peak_left, 0.4f);
  EXPECT_EQ(reader->look(48000, 0).peak_left, 0.0f);
}

// The transform's plan and buffers are made with the meter; a reading, every 30 ms, only fills them.
TEST(OutputMeter, AReadingAllocatesOnlyItsBands) {
  auto [tap, reader] = meter();
  const auto tone = sine(1000, 48000, 0.5f, 4096);
  tap.record(tone, 1);
  // A first reading before counting starts keeps any one-time work out of the count.
  reader->look(48000, 32);
  tap.record(tone, 1);
  harmalux::testing::AudioThreadScope counting;
  const auto levels = reader->look(48000, 32);
  // The one allocation is the vector of bands that the caller receives.
  EXPECT_EQ(counting.counted().allocations, 1u);
  EXPECT_GT(levels.bands[17], 0.9f);
}

TEST(Spectrum, SinesLightTheBandsThatCoverThem) {
  // A sine of amplitude 0.5 reads -6 dBFS: (90 - 6.02) / 90, less up to 1.4 dB between bins.
  const float half_scale = (90.0f + 20.0f * std::log10(0.5f)) / 90.0f;
  struct Case {
    double frequency;
    std::uint32_t rate;
    std::vector<std::size_t> lit;  // bands at the full level
  };
  // A bin is 48000 / 2048 = 23.4375 Hz wide, so 46.875 Hz falls exactly on bin 2, while 1000 Hz
  // falls between bins 42 and 43.
  const std::vector<Case> cases = {
      {46.875, 48000, {1, 2, 3}},  // bin 2, shared by three narrow bands
      {1000, 48000, {17}},
      {5000, 48000, {25}},
      {14062.5, 48000, {31}},  // bin 600 of the top band's 566 to 681
      {10800, 22050, {31}},    // the top band ends at half this rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency);
    const auto bands = spectrum(sine(c.frequency, c.rate, 0.5f, history_samples), c.rate, 32);
    ASSERT_EQ(bands.size(), 32u);
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const bool lit = std::find(c.lit.begin(), c.lit.end(), i) != c.lit.end();
      if (lit) EXPECT_NEAR(bands[i], half_scale, 0.02) << i;
      else EXPECT_LT(bands[i], half_scale - 0.02) << i;
    }
  }
  const auto odd_length = spectrum(sine(1000, 48000, 0.5f, 1500), 48000, 32);  // not a power of two
  EXPECT_NEAR(odd_length[17], half_scale, 0.02);
  // No samples and pure silence both give exact zeros, although the logarithm of zero is minus
  // infinity.
  EXPECT_EQ(spectrum({}, 48000, 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(spectrum(std::vector<float>(2048, 0.0f), 48000, 4), std::vector<float>(4, 0.0f));
}

}  // namespace
}  // namespace native_engine::meter

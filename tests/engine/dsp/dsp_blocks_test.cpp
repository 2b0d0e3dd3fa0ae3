/*
 * Checks the signal processing blocks one by one: filter coefficients and sections, the delay
 * line, four-lane arithmetic, the parameter smoother, the reverb impulse and the partitioned
 * convolver. Results are compared in one of two ways. Where theory gives the answer, as with a
 * filter's response or a direct convolution, a tolerance is allowed. Where a fast block form must
 * equal a plain form, both start from the same state, take the same input and are compared
 * exactly. Random signals come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <complex>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "engine/dsp/biquad.h"
#include "engine/dsp/convolver.h"
#include "engine/dsp/delay_line.h"
#include "engine/dsp/float4.h"
#include "engine/dsp/reverb_impulse.h"
#include "engine/dsp/smoother.h"

namespace native_engine::dsp {
namespace {

// Evaluates the filter's transfer function on the unit circle. Here z stands for one sample of
// delay, e^(-jw), so b1 and a1 multiply z and b2 and a2 multiply its square; the leading 1.0 means
// the coefficients are already divided by a0. The float coefficients are widened first, so that
// the evaluation adds no float rounding of its own.
double response_db(const BiquadCoefficients& c, double frequency, double rate) {
  const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
  const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
  const auto h = (b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z);
  return 20.0 * std::log10(std::abs(h));
}

TEST(BiquadCoefficients, ResponseOfEveryKind) {
  // frequency, q and gain go into the filter; probe is the frequency at which its response is then
  // measured.
  struct Case {
    FilterKind kind;
    float frequency, q, gain;
    double probe, expected_db;
  };
  // A shelf has half its gain in dB at its corner, so 9 dB gives 4.5 at 500 Hz and nearly the full
  // 9 at 10 Hz. Peaking filters reach their gain at the centre and fade to 0 dB far away from it.
  // The allpass rows must read 0 dB everywhere, whatever gain is passed.
  const std::vector<Case> cases{
      {FilterKind::Lowpass, 1000, 0, 0, 1000, 0.0},     // q is dB of resonance at the corner
      {FilterKind::Lowpass, 1000, 6, 0, 1000, 6.0},
      {FilterKind::Lowpass, 1000, 0, 0, 20, 0.0},
      {FilterKind::Highpass, 1000, 12, 0, 1000, 12.0},
      {FilterKind::Highpass, 1000, 0, 0, 20000, 0.0},
      {FilterKind::Bandpass, 2000, 2, 0, 2000, 0.0},
      {FilterKind::Bandpass, 2000, 2, 12, 2000, 0.0},  // gain is ignored
      {FilterKind::Peaking, 1000, 1, 6, 1000, 6.0},
      {FilterKind::Peaking, 1000, 1, -12, 1000, -12.0},
      {FilterKind::Peaking, 1000, 1, 6, 20, 0.0},
      {FilterKind::Lowshelf, 500, 7, 9, 10, 9.0},       // q is ignored
      {FilterKind::Lowshelf, 500, 7, 9, 500, 4.5},
      {FilterKind::Highshelf, 500, 1, -9, 20000, -9.0},
      {FilterKind::Highshelf, 500, 1, -9, 20, 0.0},
      {FilterKind::Allpass, 700, 0.5, 6, 100, 0.0},
      {FilterKind::Allpass, 700, 0.5, 6, 9000, 0.0},
      {FilterKind::Notch, 3000, 4, 0, 30, 0.0},
  };
  for (const Case& c : cases) {
    const auto k = biquad_coefficients(c.kind, c.frequency, c.q, c.gain, 48000);
    EXPECT_NEAR(response_db(k, c.probe, 48000), c.expected_db, 0.1)
        << static_cast<int>(c.kind.value) << " at " << c.probe;
  }
  // At its centre a notch goes towards minus infinity in dB, which no tolerance can express, so
  // only an upper bound is set.
  const auto n = biquad_coefficients(FilterKind::Notch, 3000, 4, 0, 48000);
  EXPECT_LT(response_db(n, 3000, 48000), -60.0);
  // 16000 Hz is four octaves above the corner. A second-order filter falls by about 12 dB per
  // octave, so roughly 48 dB or more is expected and 40 leaves a margin.
  const auto lp = biquad_coefficients(FilterKind::Lowpass, 1000, 0, 0, 48000);
  EXPECT_LT(response_db(lp, 16000, 48000), -40.0);
}

TEST(BiquadCoefficients, FlatAtZeroGainAndClampedFrequencies) {
  for (FilterKind kind : {FilterKind::Peaking, FilterKind::Lowshelf, FilterKind::Highshelf}) {
    // At zero gain the numerator must equal the denominator, so that they cancel and the response
    // is 1 at every frequency. With a0 divided out, that means b0 is 1 and each b equals its a.
    const auto c = biquad_coefficients(kind, 1234, 0.7f, 0, 44100);
    EXPECT_FLOAT_EQ(c.b0, 1.0f);
    EXPECT_FLOAT_EQ(c.b1, c.a1);
    EXPECT_FLOAT_EQ(c.b2, c.a2);
  }
  // Compares exactly: a clamped frequency must lead to the very same calculation as the limit
  // itself.
  const auto same = [](BiquadCoefficients a, BiquadCoefficients b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
  };
  // The upper limit is 0.4995 of the sample rate, just under half of it: 30000 Hz at 48000 becomes
  // 23976.
  EXPECT_TRUE(same(biquad_coefficients(FilterKind::Peaking, 30000, 1, 6, 48000),
                   biquad_coefficients(FilterKind::Peaking, 0.4995f * 48000, 1, 6, 48000)));
  // The lower limit is 1 Hz, which also catches zero and negative frequencies such as the -5
  // below.
  EXPECT_TRUE(same(biquad_coefficients(FilterKind::Bandpass, 0.01f, 1, 0, 48000),
                   biquad_coefficients(FilterKind::Bandpass, 1, 1, 0, 48000)));
  EXPECT_TRUE(same(biquad_coefficients(FilterKind::Bandpass, -5, 1, 0, 48000),
                   biquad_coefficients(FilterKind::Bandpass, 1, 1, 0, 48000)));
}

// A section that was given no coefficients is the identity, so the comparison can be exact on both
// channels.
TEST(Biquad, NewSectionPassesBothChannelsUnchanged) {
  Biquad section;
  for (float x : {0.5f, -1.0f, 0.25f}) {
    EXPECT_EQ(section.step_left(x), x);
    EXPECT_EQ(section.step_right(-x), -x);
  }
}

TEST(DelayLine, ReadsWholeAndFractionalDelays) {
  DelayLine line(8);
  // Nine writes into eight places: the 1 is overwritten, and 2 to 9 remain. A delay of 0 means the
  // sample written last.
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f}) line.write(x);
  EXPECT_EQ(line.read(0), 9.0f);
  EXPECT_EQ(line.read(1), 8.0f);
  EXPECT_EQ(line.read(2.5f), 6.5f);  // mean of two and three writes back
  EXPECT_EQ(line.read(6), 3.0f);     // the longest delay, n - 2
  EXPECT_EQ(line.read(100), 3.0f);   // clamped
  // A NaN delay counts as 0 and so still gives a valid position.
  EXPECT_EQ(line.read(NAN), 9.0f);
}

// Each lane of the four-float operations gives the bits <cmath> gives: signed zeros, halves,
// magnitudes past 2^23, infinities and NaN included.
TEST(Float4, LanesGiveTheLibraryBits) {
  const float inf = std::numeric_limits<float>::infinity();
  // 8388607.5 lies just below 2^23, the last region where a float can have a fraction. 3e9 and
  // 2147483648 are beyond a 32-bit integer, so a floor that went through one would fail here.
  const std::vector<float> values = {0.0f,   -0.0f,  0.5f,      -0.5f,     1.0f,      -1.0f,       1.5f,   -1.5f,
                                     0.999f, 1e-30f, -1e-30f,   8388607.5f, -8388607.5f, 8388609.0f, 3e9f, -3e9f,
                                     1e30f,  inf,    -inf,      NAN,       -NAN,       2147483648.0f};
  // Compared as bits, because == takes -0 and 0 for equal and never holds for NaN.
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float x = values[i];
    // A second value for the other lanes. There are 22 values and 7 shares no factor with 22, so y
    // also runs through each value once; at i = 0 it is values[3], which is -0.5.
    const float y = values[(i * 7 + 3) % values.size()];
    const Float4 v{x, y, -x, -y};
    const Float4 w{y, x, y, -x};
    const Float4 floors = floor_of(v);
    const Float4 magnitudes = abs_of(v);
    const Float4 signs = copysign_of(v, w);
    for (std::size_t l = 0; l < 4; ++l) {
      EXPECT_EQ(bits(floors[l]), bits(std::floor(v[l]))) << v[l];
      EXPECT_EQ(bits(magnitudes[l]), bits(std::fabs(v[l]))) << v[l];
      EXPECT_EQ(bits(signs[l]), bits(std::copysign(v[l], w[l]))) << v[l] << " " << w[l];
    }
  }
}

// A whole block through delay() gives the bits of writing and reading sample by sample, across
// the line's wrap, at whole and fractional delays, and for blocks longer than the delay.
TEST(DelayLine, BlockDelayMatchesSampleBySample) {
  struct Case {
    std::size_t length;
    float delay;
    std::size_t block;
  };
  // Blocks of 10 and 11 sit on either side of the 10.25 delay. In a block of 10 each read falls on
  // samples from before the block; the eleventh frame of a block of 11 already needs the block's
  // own first sample.
  for (const Case c : {Case{294, 288, 64}, Case{294, 288, 7}, Case{50, 10.25f, 10}, Case{50, 10.25f, 11},
                       Case{8, 0, 3}, Case{300, 5.5f, 256}, Case{1000, 900, 256}}) {
    DelayLine blocks(c.length);
    DelayLine samples(c.length);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> signal(-1, 1);
    for (int round = 0; round < 40; ++round) {
      std::vector<float> io(c.block);
      for (float& x : io) x = signal(random);
      std::vector<float> expected = io;
      for (float& x : expected) {
        // Written before it is read, so a delay of 0 gives back the sample just written. The block
        // form has to keep this order.
        samples.write(x);
        x = samples.read(c.delay);
      }
      // Works in place: io is the input and receives the output. The line keeps its contents
      // between rounds, so 40 blocks of 64 frames take it well past its length of 294.
      blocks.delay(io, blocks.tap(c.delay));
      ASSERT_EQ(io, expected) << c.length << " " << c.delay << " " << c.block << " round " << round;
    }
  }
}

// glide() gives the values of stepping frame by frame and leaves an equal state: while gliding,
// once stuck a rounding step short of the target, settled, and towards a value that is no number.
TEST(Smoother, GlideMatchesSteppingFrameByFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float from;
    float to;
  };
  for (const Case c : {Case{0.0f, 0.5f}, Case{1.0f, 0.3f}, Case{0.25f, 0.25f}, Case{-0.0f, 0.0f}, Case{0.5f, nan}}) {
    // Starts at rest on from; setting the target afterwards is what begins the glide. The copy
    // below gives both smoothers the same state.
    Smoother glided = Smoother::settled(c.from, 48000);
    glided.target = c.to;
    Smoother stepped = glided;
    // 200 blocks of 128 frames are about half a second at 48000 Hz, so the early blocks glide and
    // the late ones have come to rest.
    for (int block = 0; block < 200; ++block) {
      std::vector<float> values;
      glide(glided, 0, 128, [&](std::size_t, float v) { values.push_back(v); });
      ASSERT_EQ(values.size(), 128u);
      for (float v : values) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(stepped.step()));
      // A settled glide keeps its state: -0 where a step would make it +0, which steps alike.
      if (std::isnan(stepped.current)) {
        // NaN is not equal to itself, so the two states can only be checked for both being NaN.
        ASSERT_TRUE(std::isnan(glided.current));
      } else {
        ASSERT_EQ(glided.current, stepped.current);
      }
    }
  }
}

TEST(ReverbImpulse, GoldenValues) {
  const StereoImpulse imp = reverb_impulse(48000, 2, 10, 0.4f);
  // 2 seconds at 48000 Hz are 96000 samples, and the 10 ms of pre-delay add 480 in front, which
  // must be silent.
  ASSERT_EQ(imp.left.size(), 96480u);
  ASSERT_EQ(imp.right.size(), 96480u);
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(imp.left[i], 0.0f);
    ASSERT_EQ(imp.right[i], 0.0f);
  }
  // The first sample after the pre-delay, worked out by hand: k is 1 - 0.512 = 0.488, and 0.488 *
  // 0.7857662 = 0.383454.
  const float k = 1.0f - (0.2f + 0.78f * 0.4f);
  EXPECT_FLOAT_EQ(imp.left[480], k * 0.7857662f);
  EXPECT_NEAR(imp.left[480], 0.3834539f, 1e-6f);
  // The channels must differ, or the reverb would have no width. Building again with the same
  // settings must give the same samples.
  EXPECT_NE(imp.left, imp.right);
  EXPECT_EQ(imp.left, reverb_impulse(48000, 2, 10, 0.4f).left);
  EXPECT_LT(std::abs(imp.left.back()), 1e-9f);  // the envelope has closed

  // A reverb of no length still gets one sample, so the impulse is never empty.
  EXPECT_EQ(reverb_impulse(48000, 0, 0, 0).left.size(), 1u);
  EXPECT_EQ(reverb_impulse(44100, 1, 0, 1).right.size(), 44100u);
}

// The input fed in runs of the given lengths in turn (one sample at a time by default).
std::vector<float> run(Convolver& conv, const std::vector<float>& in, bool right = false,
                       const std::vector<std::size_t>& runs = {1}) {
  // The input goes to the chosen channel and the other stays silent; only the chosen channel is
  // returned.
  std::vector<float> l(in.size(), 0.0f);
  std::vector<float> r(in.size(), 0.0f);
  (right ? r : l) = in;
  for (std::size_t at = 0, i = 0; at < in.size(); ++i) {
    // The lengths are used in turn, and the last run is cut to what is left of the input. At least
    // one length must be above zero, or the loop would not end.
    const std::size_t n = std::min(runs[i % runs.size()], in.size() - at);
    conv.process(std::span(l).subspan(at, n), std::span(r).subspan(at, n));
    at += n;
  }
  return right ? r : l;
}

TEST(Convolver, UnitImpulseDelaysByOneBlock) {
  const std::vector<float> one{1.0f};
  Convolver conv(one, one, 1.0f);
  EXPECT_EQ(conv.partitions(), 1u);
  std::vector<float> in(1000);
  // The phase grows with the square of i, so the tone keeps rising and a delay that is off by one
  // sample shows up.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01f * static_cast<float>(i * i));
  const auto out = run(conv, in);
  // The convolver answers one block of 256 samples late, so the output starts with that many zeros
  // and then repeats the input.
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[i], 0.0f);
  for (std::size_t i = 256; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - 256], 1e-6f) << i;

  // Partitions hold 256 samples: 257 need a second one, and an empty impulse still has one.
  EXPECT_EQ(Convolver(std::vector<float>(257, 0.1f), one, 1).partitions(), 2u);
  EXPECT_EQ(Convolver(std::vector<float>{}, std::vector<float>{}, 1).partitions(), 1u);
}

TEST(Convolver, MatchesDirectConvolutionOnBothChannels) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> left(1500), right(700), in(5000);
  for (float& x : left) x = u(rng);
  for (float& x : right) x = u(rng);
  for (float& x : in) x = u(rng);
  const float gain = 0.5f;
  for (bool on_right : {false, true}) {
    Convolver conv(left, right, gain);
    // The longer channel decides: 1500 / 256 is 5.9, so 6, although the 700 on the right would fit
    // in 3.
    EXPECT_EQ(conv.partitions(), 6u);
    const auto& h = on_right ? right : left;
    const auto out = run(conv, in, on_right);
    for (std::size_t n = 256; n < in.size(); n += 7) {
      double expected = 0;
      // The sum for output n uses the input up to n - 256, because of the block of latency. The
      // bound on k keeps the unsigned index from going below zero.
      for (std::size_t k = 0; k < h.size() && k <= n - 256; ++k) expected += gain * h[k] * in[n - 256 - k];
      ASSERT_NEAR(out[n], expected, 1e-3) << n;
    }
  }
}

// Long enough for partitions of every size and 256-sample ones again at the end.
TEST(Convolver, LongImpulseMatchesDirectConvolutionAndEndsInExactSilence) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> impulse(30000), in(40000, 0.0f);
  for (float& x : impulse) x = u(rng);
  for (std::size_t i = 0; i < 3000; ++i) in[i] = u(rng);
  Convolver conv(impulse, std::vector<float>{}, 0.25f);
  // 30000 / 256 is 117.2, rounded up to 118.
  EXPECT_EQ(conv.partitions(), 118u);
  const auto out = run(conv, in);
  for (std::size_t n = 0; n < 256; ++n) ASSERT_EQ(out[n], 0.0f);
  for (std::size_t n = 256; n < 256 + 3000 + impulse.size(); n += 13) {
    double expected = 0;
    // The input is zero from 3000 on, so k starts where in[] is last non-zero. For n - 256 = 5000
    // it starts at 2001, which reads in[2999].
    for (std::size_t k = n - 256 >= 3000 ? n - 256 - 2999 : 0; k < impulse.size() && k <= n - 256; ++k) {
      expected += 0.25 * impulse[k] * in[n - 256 - k];
    }
    ASSERT_NEAR(out[n], expected, 2e-3) << n;
  }
  // The last input has passed through all 118 partitions by now, with two blocks to spare: from
  // 33976 on, the output must be exactly zero and not merely small.
  for (std::size_t n = 256 + 3000 + 118 * 256 + 512; n < out.size(); ++n) ASSERT_EQ(out[n], 0.0f) << n;
  // The same convolver again, this time on the right, whose impulse is empty: nothing left over
  // from the left run may be heard.
  EXPECT_EQ(run(conv, std::vector<float>(1000, 0.0f), true), std::vector<float>(1000, 0.0f));
}

// Every level of partitions, fed in runs that start and end anywhere within their blocks, gives
// the same samples as when fed one at a time.
TEST(Convolver, OutputDoesNotDependOnHowTheInputIsCut) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> impulse(30000), in(20000);
  for (float& x : impulse) x = u(rng);
  for (float& x : in) x = u(rng);
  for (bool on_right : {false, true}) {
    Convolver one(impulse, impulse, 0.5f);
    const auto expected = run(one, in, on_right);
    // The third row mixes runs shorter than a block, one of 4096 that spans many blocks, and 255
    // and 257, which shift the start within a block each time round.
    for (const std::vector<std::size_t>& runs :
         {std::vector<std::size_t>{256}, {128}, {7, 300, 1, 4096, 255, 257}, {1000}}) {
      // A new convolver for each cutting, since history from the last one would change the output.
      Convolver cut(impulse, impulse, 0.5f);
      const auto out = run(cut, in, on_right, runs);
      ASSERT_EQ(out.size(), expected.size());
      for (std::size_t n = 0; n < out.size(); ++n) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[n]), std::bit_cast<std::uint32_t>(expected[n])) << n << " " << runs[0];
      }
    }
  }
}

}  // namespace
}  // namespace native_engine::dsp

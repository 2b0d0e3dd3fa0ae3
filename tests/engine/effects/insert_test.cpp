/*
 * Puts small test signals through each kind of insert and measures what comes out: levels, the
 * position of echoes, or exact equality. A test describes the insert with spec(), builds it with
 * Insert::build, sends a signal through run() in blocks, and reads the result with peak(),
 * argmax() and db(). An insert keeps its delay lines, filters and envelopes between calls, so a
 * test that runs the same insert twice continues where it stopped. Later tests cover changes while
 * running, the heap, inserts processed together, and the gain ranges applied after them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "engine/effects/insert.h"
#include "engine/effects/strip_ranges.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/engine_lines.h"

namespace native_engine::effects {
namespace {

// The sample positions expected below follow from this rate: 100 ms is 4800 samples.
constexpr std::uint32_t RATE = 48000;

// Both channels have the same length, and run() relies on that: it counts frames on the left only.
struct Stereo {
  std::vector<float> l, r;
  explicit Stereo(std::size_t n = 0) : l(n), r(n) {}
};

// Parameters that are left out take the catalogue's defaults when the insert is built, so a case
// names just what it depends on.
InsertSpec spec(std::string type, std::map<std::string, float> params = {},
                std::vector<EqBandSpec> bands = {}) {
  InsertSpec s;
  s.id = "fx";
  s.type = std::move(type);
  s.enabled = true;
  s.params = std::move(params);
  s.eq_bands = std::move(bands);
  return s;
}

// Processes in 256-frame blocks, as the player does.
Stereo run(Insert& insert, Stereo in) {
  // The last block is cut to what is left: 1000 frames go as three blocks of 256 and one of 232.
  // The signal was passed by value, so the caller still has its input to compare with.
  for (std::size_t at = 0; at < in.l.size(); at += 256) {
    const std::size_t n = std::min<std::size_t>(256, in.l.size() - at);
    insert.process(std::span(in.l).subspan(at, n), std::span(in.r).subspan(at, n));
  }
  return in;
}

// Both channels get the same sample. A test that needs a difference between them must use noise()
// or set its own.
Stereo signal(std::size_t n, const std::function<float(std::size_t)>& f) {
  Stereo s(n);
  for (std::size_t i = 0; i < n; ++i) s.l[i] = s.r[i] = f(i);
  return s;
}
Stereo impulse(std::size_t n, std::size_t at = 0) {
  return signal(n, [at](std::size_t i) { return i == at ? 1.0f : 0.0f; });
}
Stereo constant(std::size_t n, float v) {
  return signal(n, [v](std::size_t) { return v; });
}
Stereo sine(std::size_t n, float hz, float amplitude) {
  return signal(n, [=](std::size_t i) {
    return amplitude * std::sin(2 * std::numbers::pi_v<float> * hz * static_cast<float>(i) / RATE);
  });
}
Stereo noise(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  Stereo s(n);
  // Left and right take turns at the generator, so the two channels differ.
  for (std::size_t i = 0; i < n; ++i) s.l[i] = u(rng), s.r[i] = u(rng);
  return s;
}

// Looks at from up to but not including to, which must not be past the end. An empty stretch gives
// 0.
float peak(const std::vector<float>& v, std::size_t from, std::size_t to) {
  float p = 0;
  for (std::size_t i = from; i < to; ++i) p = std::fmax(p, std::abs(v[i]));
  return p;
}
std::size_t argmax(const std::vector<float>& v, std::size_t from, std::size_t to) {
  std::size_t best = from;
  for (std::size_t i = from; i < to; ++i) {
    // Strictly greater, so the first of several equal peaks wins.
    if (std::abs(v[i]) > std::abs(v[best])) best = i;
  }
  return best;
}
float db(float x) { return 20 * std::log10(x); }

TEST(Insert, DefiningEffectOfEveryType) {
  struct Case {
    std::string name;
    InsertSpec spec;
    Stereo input;
    std::function<void(const Stereo& in, const Stereo& out)> check;
  };
  // One second in frames. The level checks read the second half of it, when filters and envelopes
  // have settled. The checks may capture it by reference because they run within this test.
  const std::size_t second = RATE;
  const std::vector<Case> cases{
      {"gain -6 dB", spec("gain", {{"gainDb", -6}}), noise(1000),
       [](const Stereo& in, const Stereo& out) {
         // 10^(-6/20) is 0.5011872. It must hold from the first sample on: a newly built insert
         // starts at its gain and does not glide to it.
         for (std::size_t i = 0; i < in.l.size(); ++i) ASSERT_FLOAT_EQ(out.r[i], in.r[i] * 0.5011872f);
       }},
      {"eq peaking +6 dB at its frequency", spec("eq", {}, {{"peaking", 1000, 6, 1, true}}),
       sine(second, 1000, 0.25f),
       [&](const Stereo&, const Stereo& out) {
         // A 1000 Hz sine has 48 samples per period here, so one of them falls on the crest and
         // the peak is the true amplitude.
         EXPECT_NEAR(db(peak(out.l, second / 2, second) / 0.25f), 6.0f, 0.05f);
       }},
      {"eq serial bands: two +6 dB bands give +12 dB",
       spec("eq", {}, {{"peaking", 1000, 6, 1, true}, {"peaking", 1000, 6, 1, true}}),
       sine(second, 1000, 0.1f),
       [&](const Stereo&, const Stereo& out) {
         EXPECT_NEAR(db(peak(out.r, second / 2, second) / 0.1f), 12.0f, 0.1f);
       }},
      {"eq disabled band", spec("eq", {}, {{"peaking", 1000, 6, 1, false}}), noise(600),
       [](const Stereo& in, const Stereo& out) { EXPECT_EQ(out.l, in.l); }},
      {"compressor 3:1 above the knee, with automatic makeup", spec("compressor"),
       signal(second, [](std::size_t i) { return i % 2 ? 0.5f : -0.5f; }),
       [&](const Stereo&, const Stereo& out) {
         // -6.02 dB in: -18 + 11.98 / 3 = -14.01 dB (8 dB less), then 7.2 dB of makeup back.
         EXPECT_NEAR(db(peak(out.l, second / 2, second)), -6.807f, 0.02f);
       }},
      {"limiter at ratio 20 towards its ceiling", spec("limiter", {{"ceilingDb", -1}}),
       constant(second, 2.0f),
       [&](const Stereo&, const Stereo& out) {
         // +6.02 dB in: -1 + 7.02 / 20 = -0.649 dB, plus 0.57 dB of makeup.
         EXPECT_NEAR(db(out.l.back()), -0.079f, 0.02f);
       }},
      {"gate closes on a quiet signal", spec("gate"), constant(second, 0.001f),
       [&](const Stereo&, const Stereo& out) {
         // The input is at -60 dB, and the closed gate lowers it by a further 36 dB, a factor of
         // about 0.0158.
         EXPECT_NEAR(out.l.back() / 0.001f, std::pow(10.0f, -36.0f / 20), 1e-4f);  // ratio 6
       }},
      {"gate stays open on a loud signal", spec("gate"), sine(second, 440, 0.5f),
       [](const Stereo& in, const Stereo& out) { EXPECT_EQ(out.l, in.l); }},
      {"reverb tail after one block and the pre-delay", spec("reverb", {{"mix", 1}}),
       impulse(3 * second),
       [&](const Stereo&, const Stereo& out) {
         // The convolver's block of 256 and the 480 samples of pre-delay come first, so the tail
         // begins at sample 736. Sample 0, where the input click is, is left out.
         EXPECT_LT(peak(out.l, 1, 256 + 480), 1e-6f);
         EXPECT_GT(std::abs(out.l[256 + 480]), 1e-4f);
         EXPECT_GT(peak(out.r, second, second + 4800), 1e-5f);  // still ringing after 1 s
         // The impulse response is 96480 samples long and starts 256 late. Three more blocks are
         // allowed for the last partitions; after that the tail must be exactly zero.
         const std::size_t end = 256 + 96480 + 3 * 256;
         EXPECT_EQ(peak(out.l, end, out.l.size()), 0.0f);
         EXPECT_EQ(peak(out.r, end, out.r.size()), 0.0f);
       }},
      {"delay echoes timeMs later, mono, with feedback",
       spec("delay", {{"timeMs", 100}, {"feedback", 0.5f}, {"mix", 1}}),
       signal(second, [](std::size_t i) { return i == 0 ? 1.0f : 0.0f; }),
       [](const Stereo&, const Stereo& out) {
         EXPECT_NEAR(out.l[4800], 1.0f, 1e-6f);
         EXPECT_NEAR(out.r[4800], 1.0f, 1e-6f);
         // The second echo has gone round the feedback once, so it has half the level of the
         // first. Between the echoes there must be silence.
         EXPECT_NEAR(out.l[9600], 0.5f, 1e-6f);
         EXPECT_LT(peak(out.l, 1, 4800), 1e-6f);
         EXPECT_LT(peak(out.l, 4801, 9600), 1e-6f);
       }},
      {"chorus taps around delayMs", spec("chorus", {{"delayMs", 20}, {"depthMs", 0.1f}, {"mix", 1}}),
       impulse(2000),
       [](const Stereo&, const Stereo& out) {
         // 20 ms are 960 samples. The tap swings by at most 0.1 ms, or 4.8 samples, so 965 lies
         // past it.
         EXPECT_EQ(argmax(out.l, 1, 2000), 960u);
         EXPECT_LT(peak(out.l, 965, 2000), 1e-6f);  // no feedback
       }},
      {"flanger never taps closer than 128 samples", spec("flanger", {{"feedback", 0}, {"mix", 1}}),
       impulse(2000),
       [](const Stereo&, const Stereo& out) { EXPECT_EQ(argmax(out.l, 1, 2000), 128u); }},
      {"tremolo swings between 1 and 1 - depth", spec("tremolo", {{"rateHz", 5}, {"depth", 1}}),
       constant(second, 1.0f),
       [](const Stereo&, const Stereo& out) {
         // At 5 Hz one swing takes 9600 samples. It starts midway at 0.5, reaches the top after a
         // quarter at 2400 and the bottom after three quarters at 7200.
         EXPECT_FLOAT_EQ(out.l[0], 0.5f);
         EXPECT_NEAR(out.l[2400], 1.0f, 1e-4f);
         EXPECT_NEAR(out.r[7200], 0.0f, 1e-4f);
       }},
      {"saturation lifts quiet samples and holds full scale", spec("saturation", {{"mix", 1}}),
       signal(3, [](std::size_t i) { return std::array{0.1f, 1.0f, -3.0f}[i]; }),
       [](const Stereo&, const Stereo& out) {
         // 12 dB of drive is a factor of about 3.98. Dividing by tanh(drive) brings an input of 1
         // back to exactly 1, while a quiet 0.1 is raised to about 0.38.
         const float drive = std::pow(10.0f, 12.0f / 20);
         EXPECT_NEAR(out.l[0], std::tanh(drive * 0.1f) / std::tanh(drive), 1e-6f);
         EXPECT_NEAR(out.l[1], 1.0f, 1e-6f);
         // The formula alone would give about -1.0007 for an input of -3, so this also checks that
         // the result is held at full scale.
         EXPECT_NEAR(out.l[2], -1.0f, 1e-6f);
       }},
      {"stereoWidth 2 doubles the side", spec("stereoWidth", {{"width", 2}}),
       [] { Stereo s(1); s.l[0] = 1; s.r[0] = 0; return s; }(),
       [](const Stereo&, const Stereo& out) {
         // From 1 and 0 the middle is 0.5 and the side 0.5. With the side doubled to 1, left is
         // 0.5 + 1 and right 0.5 - 1.
         EXPECT_FLOAT_EQ(out.l[0], 1.5f);
         EXPECT_FLOAT_EQ(out.r[0], -0.5f);
       }},
      {"stereoWidth 0 is mono", spec("stereoWidth", {{"width", 0}}), noise(300),
       [](const Stereo& in, const Stereo& out) {
         for (std::size_t i = 0; i < in.l.size(); ++i) {
           ASSERT_EQ(out.l[i], (in.l[i] + in.r[i]) / 2);
           ASSERT_EQ(out.r[i], out.l[i]);
         }
       }},
      {"unknown type passes", spec("wobble"), noise(300),
       [](const Stereo& in, const Stereo& out) { EXPECT_EQ(out.l, in.l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no case hears what another left behind.
    Insert insert = Insert::build(c.spec, RATE);
    c.check(c.input, run(insert, c.input));
  }
}

TEST(Insert, NeutralSettingsAndZeroMixLeaveAudioUnchanged) {
  const std::vector<InsertSpec> specs{
      spec("gain", {{"gainDb", 0}}),       spec("tremolo", {{"depth", 0}}),
      spec("stereoWidth", {{"width", 1}}), spec("delay", {{"mix", 0}}),
      spec("chorus", {{"mix", 0}}),        spec("flanger", {{"mix", 0}}),
      spec("phaser", {{"mix", 0}}),        spec("reverb", {{"mix", 0}, {"decaySeconds", 0.5f}}),
      spec("saturation", {{"mix", 0}}),
  };
  // Noise with different channels, so that swapped or mixed channels would show.
  const Stereo in = noise(3000);
  for (const InsertSpec& s : specs) {
    SCOPED_TRACE(s.type);
    Insert insert = Insert::build(s, RATE);
    const Stereo out = run(insert, in);
    for (std::size_t i = 0; i < in.l.size(); ++i) {
      ASSERT_NEAR(out.l[i], in.l[i], 1e-7f) << i;  // width 1 rounds through mid and side
      ASSERT_NEAR(out.r[i], in.r[i], 1e-7f) << i;
      if (s.type != "stereoWidth") {
        // Other types must return the exact samples. That includes the reverb and the delay: the
        // direct sound may not be late just because their effect is.
        ASSERT_EQ(out.l[i], in.l[i]) << i;
      }
    }
  }
}

TEST(Insert, LookAheadDelaysCompressorAndLimiter) {
  struct Case {
    std::string type;
    std::uint32_t rate;
    std::size_t latency;
  };
  // Both look ahead by 6 ms: 288 samples at 48000 Hz, and 264.6 rounded to 265 at 44100.
  for (const Case& c : std::vector<Case>{{"compressor", 48000, 288}, {"limiter", 48000, 288},
                                         {"compressor", 44100, 265}, {"limiter", 44100, 265}}) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.rate));
    // Sets the level for both types at once; a name the type does not have is ignored.
    Insert insert = Insert::build(spec(c.type, {{"thresholdDb", 0}, {"ceilingDb", 0}}), c.rate);
    Stereo in(1000);
    in.l[10] = in.r[10] = 0.01f;  // far below threshold: no gain reduction
    const Stereo out = run(insert, in);
    EXPECT_EQ(argmax(out.l, 0, 1000), 10 + c.latency);
    // Silence up to the delayed click proves that the direct sound is late as well, not only the
    // level detection.
    EXPECT_EQ(peak(out.r, 0, 10 + c.latency), 0.0f);
  }
}

TEST(Insert, GateDecidesEveryTenMillisecondsWithHysteresis) {
  {
    Insert gate = Insert::build(spec("gate"), RATE);
    // This is -80 dB, far below the gate's threshold, so the first decision is to close.
    const Stereo in = constant(2000, 0.0001f);
    const Stereo out = run(gate, in);
    // The gate starts open and can't act before a decision is due, so 479 samples pass unchanged.
    for (std::size_t i = 0; i < 479; ++i) ASSERT_EQ(out.l[i], in.l[i]) << i;
    EXPECT_LT(out.l[479], in.l[479]);  // the 480th sample brings the first decision
  }
  struct Case {
    float level_db;
    bool stays_open;
  };
  // Threshold -45: once open, the gate closes only at or below -48 dB.
  for (const Case& c : std::vector<Case>{{-44, true}, {-46.5f, true}, {-48.5f, false}}) {
    SCOPED_TRACE(c.level_db);
    Insert gate = Insert::build(spec("gate", {{"thresholdDb", -45}}), RATE);
    const float a = std::pow(10.0f, c.level_db / 20);
    const Stereo out = run(gate, constant(RATE, a));
    if (c.stays_open) {
      EXPECT_EQ(out.l.back(), a);
    } else {
      // A closed gate leaves about 0.0158 of the level, which fits under this bound.
      EXPECT_LT(out.l.back(), a * 0.02f);
    }
  }
}

TEST(Insert, PhaserRunsAnEvenNumberOfSections) {
  // Each allpass section adds the same delay at low frequencies, so the impulse response's centre
  // of mass counts the sections.
  const auto centre = [](float stages) {
    // Depth 0 stops the sweep, feedback 0 sends the click through the chain once, and mix 1 leaves
    // out the direct sound. What remains is the response of the sections alone.
    Insert p = Insert::build(
        spec("phaser", {{"stages", stages}, {"depth", 0}, {"feedback", 0}, {"mix", 1}}), RATE);
    const Stereo out = run(p, impulse(16384));
    double moment = 0, sum = 0;
    // The centre of mass of an impulse response is its delay at the lowest frequencies. Dividing
    // by the sum makes it independent of the overall gain.
    for (std::size_t i = 0; i < out.l.size(); ++i) moment += static_cast<double>(i) * out.l[i], sum += out.l[i];
    return moment / sum;
  };
  const double two = centre(2);
  struct Case {
    float stages;
    double sections;
  };
  // An odd number goes up to the next even one, so 3 runs as 4 and 5 as 6, and 20 is cut to 12.
  // Two sections are the unit: 12 of them must give six times that delay.
  for (const Case& c : std::vector<Case>{{3, 4}, {4, 4}, {5, 6}, {12, 12}, {20, 12}}) {
    EXPECT_NEAR(centre(c.stages) / two, c.sections / 2, 0.01) << c.stages;
  }
}

TEST(Insert, FlangerDelayMovesBetween128And144Samples) {
  Insert f = Insert::build(spec("flanger", {{"feedback", 0}, {"mix", 1}}), RATE);
  // Clicks every 2400 samples over one LFO period (0.3 Hz), each heard alone.
  const std::size_t period = 2400;
  // One period at 0.3 Hz is 160000 samples. Four seconds are 192000, so the 80 clicks meet the
  // whole swing, both ends included.
  const Stereo out = run(f, signal(RATE * 4, [&](std::size_t i) { return i % period == 0 ? 1.0f : 0.0f; }));
  std::size_t shortest = 1000, longest = 0;
  for (std::size_t at = 0; at + period <= out.l.size(); at += period) {
    // The search starts one sample after the click, so the click itself can't be taken for its
    // echo.
    const std::size_t lag = argmax(out.l, at + 1, at + period) - at;
    shortest = std::min(shortest, lag);
    longest = std::max(longest, lag);
  }
  EXPECT_EQ(shortest, 128u);
  // The clicks meet the swing at fixed steps and may miss its far end, and a tap between two
  // samples peaks on one of them, so one sample either way is allowed.
  EXPECT_GE(longest, 143u);
  EXPECT_LE(longest, 145u);
}

TEST(Insert, DisabledInsertFreezesAndResumes) {
  Insert delay = Insert::build(spec("delay", {{"timeMs", 100}, {"feedback", 0}, {"mix", 1}}), RATE);
  // Stops 2000 samples after the click, while its echo is still 2800 samples away in the delay
  // line.
  run(delay, impulse(2000));
  delay.enabled = false;
  const Stereo quiet = noise(9000);
  EXPECT_EQ(run(delay, quiet).l, quiet.l);  // bit-identical, no echo
  delay.enabled = true;
  const Stereo out = run(delay, Stereo(4000));
  // 4800 - 2000 = 2800: the 9000 frames passed while disabled neither moved the delay line nor
  // were written to it.
  EXPECT_EQ(argmax(out.l, 0, 4000), 2800u);  // the stored echo, where it stopped
  EXPECT_NEAR(out.l[2800], 1.0f, 1e-6f);

  Insert reverb = Insert::build(spec("reverb", {{"mix", 1}}), RATE);
  run(reverb, impulse(4000));
  reverb.enabled = false;
  const Stereo silent(3000);
  EXPECT_EQ(run(reverb, silent).l, silent.l);  // no tail while disabled
  reverb.enabled = true;
  // The tail is there in the first block after switching on, so it was kept and not started again.
  EXPECT_GT(peak(run(reverb, Stereo(256)).l, 0, 256), 1e-5f);
}

TEST(Insert, RetuneGlidesDelayTimeAndDropsUnparsedBands) {
  Insert delay = Insert::build(spec("delay", {{"timeMs", 100}, {"feedback", 0}, {"mix", 1}}), RATE);
  // A ramp makes the tap's delay readable from the output: out = (i - D) / N.
  const float n = 1e5f;
  // Counts frames over all the calls, so that the ramp goes on without a step from one call to the
  // next.
  std::size_t t = 0;
  const auto next = [&](std::size_t frames) {
    Stereo in = signal(frames, [&](std::size_t i) { return static_cast<float>(t + i) / n; });
    const Stereo out = run(delay, in);
    t += frames;
    // Solves the ramp for the delay. After 12000 frames the last index is 11999; with a tap at
    // 4800 the output is 7199 / 1e5 = 0.07199, and 11999 - 7199 gives 4800 back.
    return static_cast<float>(t - 1) - out.l.back() * n;  // delay of the last frame
  };
  EXPECT_NEAR(next(12000), 4800, 1);  // enough ramp behind the longer tap
  // A change to a running insert has three steps: store the new value, aim its smoother at it,
  // then call retune(). The glide comes from the smoother, which still holds the old 100 ms.
  delay.params[0] = 200;
  delay.smoothers[0].target = 200;
  delay.retune();
  EXPECT_LT(next(1), 4801 + 20);     // no jump
  // 1 + 959 frames are 20 ms. After one time constant 63 percent of the way is done, so the tap is
  // near 4800 + 3034 = 7834.
  EXPECT_NEAR(next(959), 4800 + 4800 * (1 - std::exp(-1.0f)), 30);  // 20 ms later: one time constant
  // Ten more time constants leave less than a tenth of a sample to go.
  EXPECT_NEAR(next(9600), 9600, 1);

  Insert eq = Insert::build(spec("eq", {}, {{"peaking", 1000, 12, 1, true}}), RATE);
  const Stereo in = sine(4000, 1000, 0.1f);
  EXPECT_NE(run(eq, in).l, in.l);
  eq.bands.bands[0].kind.reset();  // a retune whose band type did not parse
  eq.retune();
  // With its only band gone, the equaliser must return the input exactly, whatever the filter
  // still holds from the run before.
  EXPECT_EQ(run(eq, in).l, in.l);
}

TEST(Insert, NativeWithoutALoadablePluginPassesAudio) {
  struct Case {
    std::optional<std::string> id, state;
    // Only the start of the message is fixed here; the full text is taken from load_native() and
    // compared with what build() prints.
    std::string error_start;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, "A plugin insert names no plugin"},
           {"clap:x", "not base64!", "The plugin's state is damaged: "},
       }) {
    InsertSpec s = spec("native");
    s.plugin_id = c.id;
    s.plugin_state = c.state;
    // Called first on its own to learn the error. build() then meets the same failure, prints it
    // and goes on with an insert that passes audio through.
    const auto loaded = load_native(s, RATE);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(c.error_start)) << loaded.error();
    // Capturing starts just before build(), so the text holds that one message and nothing else.
    testing::internal::CaptureStderr();
    Insert insert = Insert::build(s, RATE);
    EXPECT_EQ(harmalux::testing::captured_engine_errors(), "[plugins] " + loaded.error() + "\n");
    EXPECT_TRUE(std::holds_alternative<kinds::Passthrough>(insert.kind));
    const Stereo in = noise(500);
    EXPECT_EQ(run(insert, in).l, in.l);
  }
}

// One insert of each kind, with a plugin that names no plugin and an unknown type, which both pass
// audio through. The heap test processes the first four together, so the order decides which kinds
// it covers there. The gate's threshold is very low so that the burst of noise gets through it.
std::vector<InsertSpec> every_type() {
  return {spec("gain"), spec("eq", {}, {{"lowpass", 800, 3, 0, true}, {"highshelf", 5000, 1, 6, true}}),
          spec("compressor"), spec("limiter"), spec("gate", {{"thresholdDb", -90}}),
          spec("reverb", {{"decaySeconds", 0.5f}}), spec("delay", {{"timeMs", 50}}), spec("chorus"),
          spec("flanger"), spec("phaser"), spec("tremolo"), spec("saturation"), spec("stereoWidth"),
          spec("native"), spec("other")};
}

TEST(Insert, SilenceDecaysWithoutSubnormals) {
  // As on the audio thread, with flush-to-zero; on a thread of its own so the mode stays there.
  std::thread([] {
    harmalux::enable_flush_denormals();
    for (const InsertSpec& s : every_type()) {
      SCOPED_TRACE(s.type);
      Insert insert = Insert::build(s, RATE);
      // A tenth of a second of noise, then nearly six seconds of silence in which tails, filters
      // and feedback loops decay.
      Stereo in(RATE * 6);
      const Stereo burst = noise(4800);
      std::copy(burst.l.begin(), burst.l.end(), in.l.begin());
      std::copy(burst.r.begin(), burst.r.end(), in.r.begin());
      const Stereo out = run(insert, in);
      for (std::size_t i = 0; i < out.l.size(); ++i) {
        // Arithmetic on subnormal numbers can be many times slower on common processors, which an
        // audio thread can't afford.
        ASSERT_NE(std::fpclassify(out.l[i]), FP_SUBNORMAL) << i;
        ASSERT_NE(std::fpclassify(out.r[i]), FP_SUBNORMAL) << i;
      }
      // Feedback loops may idle just above the smallest normal number; that costs nothing.
      EXPECT_LT(peak(out.l, out.l.size() - 256, out.l.size()), 1e-30f);
    }
  }).join();
}

TEST(Insert, ProcessAndRetuneNeverTouchTheHeap) {
  std::vector<Insert> inserts;
  // Building may use the heap, so the inserts and the block are made before counting starts in the
  // scope below.
  for (const InsertSpec& s : every_type()) inserts.push_back(Insert::build(s, RATE));
  Stereo block = noise(512);
  harmalux::testing::AudioThreadScope audio;
  for (int round = 0; round < 40; ++round) {
    for (Insert& insert : inserts) {
      // Each round lowers the first parameter by one percent, so retune() has a real change to
      // work on every time.
      insert.params[0] = insert.params[0] * 0.99f;
      insert.smoothers[0].target = insert.params[0];
      insert.retune();
      insert.process(std::span(block.l).first(256), std::span(block.r).first(256));
      // A second, shorter block, since block lengths other than 256 must not need memory either.
      insert.process(std::span(block.l).subspan(256, 100), std::span(block.r).subspan(256, 100));
    }
    // Fixed arrays and not vectors, because the test's own allocations would be counted as well.
    // Each insert gets its own stretch of 100 frames, so the four up to frame 400 fit into the
    // block's 512.
    std::array<Insert*, 4> four{&inserts[0], &inserts[1], &inserts[2], &inserts[3]};
    std::array<std::span<float>, 4> l, r;
    for (std::size_t i = 0; i < 4; ++i) {
      l[i] = std::span(block.l).subspan(100 * i, 100);
      r[i] = std::span(block.r).subspan(100 * i, 100);
    }
    Insert::process_together(four, l, r);
  }
  EXPECT_EQ(audio.counted().allocations, 0u);
  EXPECT_EQ(audio.counted().frees, 0u);
}

// Equalisers and compressors processed together run side by side in vector lanes: each insert must
// still get the bits it gets alone, among inserts of other kinds, section counts and states.
TEST(Insert, ProcessedTogetherEachGetsItsOwnBits) {
  const std::vector<EqBandSpec> three = {{"highpass", 60, 0, 0.7f, true}, {"peaking", 800, -3, 1, true},
                                         {"highshelf", 8000, 2, 0.7f, true}};
  const std::vector<EqBandSpec> other_three = {{"lowshelf", 200, 4, 0.7f, true}, {"notch", 1000, 0, 2, true},
                                               {"lowpass", 5000, 0, 0.7f, true}};
  // The middle band is off, so this one runs two sections and doesn't fit with the equalisers of
  // three.
  const std::vector<EqBandSpec> two_of_three = {{"peaking", 300, 6, 1, true}, {"peaking", 600, 6, 1, false},
                                                {"bandpass", 2000, 0, 1, true}};
  // Kinds alternate on purpose, so inserts that can share lanes are not next to each other. Five
  // equalisers have three active bands, one more than four lanes can take.
  std::vector<InsertSpec> specs = {
      spec("eq", {}, three),
      spec("compressor", {{"thresholdDb", -18}, {"ratio", 3}}),
      spec("eq", {}, other_three),
      spec("limiter", {{"ceilingDb", -6}}),
      spec("eq", {}, two_of_three),
      spec("compressor", {{"thresholdDb", -30}, {"ratio", 8}, {"kneeDb", 6}}),
      spec("gain", {{"gainDb", -3}}),
      spec("eq", {}, three),
      spec("delay", {{"timeMs", 5}}),
      spec("compressor", {{"thresholdDb", -10}, {"ratio", 2}}),
      spec("eq", {}, other_three),
      spec("compressor"),
      spec("eq", {}, three),
      spec("compressor", {{"attackMs", 1}, {"releaseMs", 20}}),
  };
  // A disabled copy of a running compressor: it must pass its audio untouched even though its
  // settings match those of its neighbours.
  specs.push_back(specs[1]);
  specs.back().enabled = false;
  std::vector<Insert> together, alone;
  std::vector<Stereo> a, b;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    together.push_back(Insert::build(specs[i], RATE));
    alone.push_back(Insert::build(specs[i], RATE));
    // A different seed for each insert, so a sample that ends up in the wrong lane can't go
    // unnoticed.
    a.push_back(noise(20000, static_cast<unsigned>(i + 1)));
    for (std::size_t k = 0; k < a.back().l.size(); ++k) {
      // Whole-number division gives 0, 1 or 2: k = 3500 gives 1, 7000 gives 2, and 9000 is back at
      // 0. The compressors therefore start and stop reducing at several points.
      const float swell = static_cast<float>((k / 3000) % 3);  // quiet, loud and louder stretches
      a.back().l[k] *= swell;
      a.back().r[k] *= swell * 0.5f;
    }
    // The same input for the insert that runs alone; both sets are overwritten in place with their
    // output.
    b.push_back(a.back());
  }
  std::vector<Insert*> pointers;
  // The pointers are taken once the vector is full, because growing it would move the inserts.
  for (Insert& insert : together) pointers.push_back(&insert);
  // Lengths from 1 to 300, most of them no multiple of four, so that leftovers after whole steps
  // of four occur again and again. They repeat until all 20000 frames are done.
  const std::size_t sizes[] = {128, 7, 64, 1, 300, 4, 255};
  for (std::size_t at = 0, k = 0; at < 20000; ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], 20000 - at);
    std::vector<std::span<float>> l, r;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      l.push_back(std::span(a[i].l).subspan(at, n));
      r.push_back(std::span(a[i].r).subspan(at, n));
      // Gets exactly the same cuts as the group below, so any difference comes from processing
      // together and not from the block length.
      alone[i].process(std::span(b[i].l).subspan(at, n), std::span(b[i].r).subspan(at, n));
    }
    Insert::process_together(pointers, l, r);
    at += n;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    for (std::size_t k = 0; k < 20000; ++k) {
      // Equal bits rather than close values: how inserts are grouped must not change the sound at
      // all.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i].l[k]), std::bit_cast<std::uint32_t>(b[i].l[k])) << i << " " << k;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i].r[k]), std::bit_cast<std::uint32_t>(b[i].r[k])) << i << " " << k;
    }
  }
}

TEST(StripRanges, MultiplyTheBlockAfterTheInserts) {
  const GainRange fade_in{GainRange::Kind::FadeIn, 1, 1.0, 2.0};
  const GainRange silence{GainRange::Kind::Silence, 1, 3.0, 4.0};
  struct Case {
    std::vector<GainRange> ranges;
    double start;
    std::vector<float> expected;  // for four frames at 4 Hz
  };
  // The four frames lie a quarter of a second apart. From 1.0 the fade gives 0, 0.25, 0.5 and
  // 0.75; from 2.0 the fade is over and the silence hasn't begun; from 3.0 the silence covers all
  // four.
  const std::vector<Case> cases{
      {{}, 0, {1, 1, 1, 1}},
      {{fade_in}, 1.0, {0, 0.25f, 0.5f, 0.75f}},
      {{fade_in, silence}, 2.0, {1, 1, 1, 1}},
      {{fade_in, silence}, 3.0, {0, 0, 0, 0}},
      {{{GainRange::Kind::GainDip, 2, 0, 10}}, 1.0, {1, 1, 1, 1}},  // clamped to 1
  };
  for (const Case& c : cases) {
    // Opposite signs show that each channel keeps its own samples: at a factor of 0.25 they become
    // 0.5 and -0.5.
    std::vector<float> l(4, 2.0f), r(4, -2.0f);
    apply_gain_ranges(c.ranges, c.start, 4.0, l, r);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_FLOAT_EQ(l[k], 2 * c.expected[k]) << c.start << " " << k;
      EXPECT_FLOAT_EQ(r[k], -2 * c.expected[k]);
    }
  }
}

}  // namespace
}  // namespace native_engine::effects

/*
 * Builds one insert from its spec and runs it in place over blocks of stereo audio. build()
 * normalises the parameters, creates the state for the insert's kind, settles the smoothers and
 * lets retune() work out the coefficients; process() then picks the routine by the kind held in
 * the variant. process_together() does the same for several inserts on separate signals, gathering
 * equalisers and compressors so that they share SIMD registers. Equalisers take one path either
 * way: eq_run() lists the sections that matter, process_eqs() groups runs by section count, and
 * run_cascades() steps them and stores their state for the next block.
 */
#include "engine/effects/insert.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "base/numeric.h"
#include "engine/effects/insert_modulation.h"
#include "engine/effects/insert_signal.h"
#include "engine/dsp/float4.h"
#include "engine/dsp/reverb_impulse.h"

namespace native_engine::effects {
namespace {

// Joins several lambdas into one visitor for std::visit. A lambda naming the exact type wins over
// a generic auto& one, which therefore acts as the default.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::size_t line_length(float seconds, std::uint32_t rate) {
  const auto n = harmalux::saturating_cast<std::size_t>(std::floor(seconds * static_cast<float>(rate)));
  // The two extra samples make up for DelayLine clamping delays to length − 2: 0.1 s at 48000
  // gives 4802 samples, so a delay of 4800 can still be read.
  return std::max<std::size_t>(n, 4) + 2;
}

// Measures the impulse's level over both channels and passes the convolver a scale that evens it
// out. The pre-delay's silence counts in the mean, so a longer pre-delay raises the scale.
dsp::Convolver build_reverb(const InsertParams& p, std::uint32_t rate) {
  const dsp::StereoImpulse impulse = dsp::reverb_impulse(rate, p[0], p[1], p[2]);
  double energy = 0;
  for (float x : impulse.left) energy += static_cast<double>(x) * x;
  for (float x : impulse.right) energy += static_cast<double>(x) * x;
  const std::size_t n = std::max({impulse.left.size(), impulse.right.size(), std::size_t{1}});
  const auto rms = static_cast<float>(std::sqrt(energy / (2.0 * static_cast<double>(n))));
  // The floor under rms keeps a silent impulse from dividing by zero. An rms of 0.05 gives 0.025
  // at 44100 and half that at 88200.
  const float scale = (1 / std::fmax(rms, 0.000125f)) * 0.00125f * 44100 / static_cast<float>(rate);
  return dsp::Convolver(impulse.left, impulse.right, scale);
}

Kind build_kind(const InsertSpec& spec, const InsertParams& params, std::uint32_t rate) {
  const std::string& t = spec.type;
  if (t == "gain") return kinds::Gain{};
  if (t == "eq") return kinds::Eq{};
  if (t == "compressor") return kinds::Compressor{Compressor(rate)};
  if (t == "limiter") return kinds::Limiter{Compressor(rate)};
  if (t == "gate") return kinds::Gate{Gate(rate)};
  // The impulse is computed from the parameters here and retune() does not rebuild it, so a new
  // decay, pre-delay or damping needs a newly built insert.
  if (t == "reverb") return kinds::Reverb{build_reverb(params, rate)};
  if (t == "delay") return kinds::Delay{dsp::DelayLine(line_length(2.1f, rate))};
  if (t == "chorus") {
    return kinds::Chorus{dsp::DelayLine(line_length(0.1f, rate)), dsp::DelayLine(line_length(0.1f, rate))};
  }
  if (t == "flanger") {
    return kinds::Flanger{dsp::DelayLine(line_length(0.1f, rate)), dsp::DelayLine(line_length(0.1f, rate))};
  }
  if (t == "phaser") return kinds::Phaser{};
  if (t == "tremolo") return kinds::Tremolo{};
  if (t == "saturation") return kinds::Saturation{};
  if (t == "stereoWidth") return kinds::StereoWidth{};
  if (t == "native") {
    auto plugin = load_native(spec, rate);
    if (plugin) return kinds::Native{std::move(*plugin)};
    harmalux::log::failure("plugins", "{}", plugin.error());
  }
  // Reached by an unknown type and by a plugin that failed to load; either way the signal goes
  // through unchanged.
  return kinds::Passthrough{};
}

void process_gain(Insert& in, std::span<float> l, std::span<float> r) {
  for (std::size_t i = 0; i < l.size(); ++i) {
    // One step per frame, shared by both channels; stepping once per channel would run the glide
    // at double speed.
    const float g = std::pow(10.0f, in.smoothers[0].step() / 20);
    l[i] *= g;
    r[i] *= g;
  }
}

// An equaliser's sections that change the signal, in order, and the signal they run on.
struct EqRun {
  std::array<dsp::Biquad*, MAX_EQ_BANDS> sections{};
  std::size_t count = 0;
  std::span<float> l;
  std::span<float> r;
};

// A flat section (b = a) at rest stays at rest and passes its input unchanged, so it is skipped.
bool is_resting_identity(const dsp::Biquad& s) {
  const dsp::BiquadCoefficients& c = s.coefficients;
  const bool flat = c.b0 == 1.0f && c.b1 == c.a1 && c.b2 == c.a2;
  // A section that has just become flat may still hold state from earlier input. It keeps running
  // until all four values are exactly 0, since leaving it out sooner would cut its tail off.
  return flat && s.left.z1 == 0.0f && s.left.z2 == 0.0f && s.right.z1 == 0.0f && s.right.z2 == 0.0f;
}

// Decided once per block, before any sample runs. The result points into eq.sections, so the
// insert must stay where it is until the run has been processed.
EqRun eq_run(Insert& in, kinds::Eq& eq, std::span<float> l, std::span<float> r) {
  EqRun run{.l = l, .r = r};
  for (std::size_t b = 0; b < in.bands.count; ++b) {
    const EqBand& band = in.bands.bands[b];
    if (!band.enabled || !band.kind || is_resting_identity(eq.sections[b])) continue;
    run.sections[run.count++] = &eq.sections[b];
  }
  return run;
}

// One section's coefficients in each lane.
struct LaneCoefficients {
  dsp::Float4 b0, b1, b2, a1, a2;
};

// Sample by sample through the whole cascades of up to 2·G equalisers of N sections each, the two
// channels of two equalisers side by side in the lanes of one register (an equaliser without a
// partner fills the other half with its own signal again, and that half's results, the same, are
// written first), with every state in a local: the result is the same as band after band over
// the block, but the sections run on four channels at once instead of each waiting on its own
// state in memory.
template <std::size_t N, std::size_t G>
void run_cascades(std::span<const EqRun> runs) {
  // Needs more than 2·(G − 1) runs, at most 2·G, each with at least N sections and all of one
  // length.
  std::array<std::array<LaneCoefficients, N>, G> c;
  std::array<std::array<dsp::Float4, N>, G> z1;
  std::array<std::array<dsp::Float4, N>, G> z2;
  std::array<std::array<const EqRun*, 2>, G> pair;
  for (std::size_t g = 0; g < G; ++g) {
    // With three runs and G = 2 the pairs are {0, 1} and {2, 2}; a single run gives {0, 0}.
    pair[g] = {&runs[2 * g], &runs[std::min(2 * g + 1, runs.size() - 1)]};
    for (std::size_t b = 0; b < N; ++b) {
      const dsp::Biquad& x = *pair[g][0]->sections[b];
      const dsp::Biquad& y = *pair[g][1]->sections[b];
      const dsp::BiquadCoefficients& p = x.coefficients;
      const dsp::BiquadCoefficients& q = y.coefficients;
      c[g][b] = LaneCoefficients{dsp::Float4{p.b0, p.b0, q.b0, q.b0}, dsp::Float4{p.b1, p.b1, q.b1, q.b1},
                                 dsp::Float4{p.b2, p.b2, q.b2, q.b2}, dsp::Float4{p.a1, p.a1, q.a1, q.a1},
                                 dsp::Float4{p.a2, p.a2, q.a2, q.a2}};
      // Lanes 0 and 1 are the first equaliser's left and right, lanes 2 and 3 the second's. The
      // stores below rely on this order.
      z1[g][b] = dsp::Float4{x.left.z1, x.right.z1, y.left.z1, y.right.z1};
      z2[g][b] = dsp::Float4{x.left.z2, x.right.z2, y.left.z2, y.right.z2};
    }
  }
  // The first run's length stands for all of them, so a shorter one would be overrun.
  const std::size_t frames = runs[0].l.size();
  // Four frames at a time are loaded and stored as one register per channel, turned around into
  // one register per frame, and run through in order.
  std::size_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    std::array<std::array<dsp::Float4, 4>, G> x;
    for (std::size_t g = 0; g < G; ++g) {
      x[g] = {dsp::load4(pair[g][0]->l.data() + i), dsp::load4(pair[g][0]->r.data() + i),
              dsp::load4(pair[g][1]->l.data() + i), dsp::load4(pair[g][1]->r.data() + i)};
      _MM_TRANSPOSE4_PS(x[g][0], x[g][1], x[g][2], x[g][3]);
    }
    for (std::size_t f = 0; f < 4; ++f) {
#pragma GCC unroll 2
      for (std::size_t g = 0; g < G; ++g) {
        dsp::Float4 y = x[g][f];
        // Each section's output is the next one's input within the same frame, so the sections
        // must be stepped in ascending order.
        for (std::size_t b = 0; b < N; ++b) y = dsp::section_step(c[g][b], y, z1[g][b], z2[g][b]);
        x[g][f] = y;
      }
    }
    for (std::size_t g = 0; g < G; ++g) {
      _MM_TRANSPOSE4_PS(x[g][0], x[g][1], x[g][2], x[g][3]);
      dsp::store4(pair[g][1]->l.data() + i, x[g][2]);
      dsp::store4(pair[g][1]->r.data() + i, x[g][3]);
      dsp::store4(pair[g][0]->l.data() + i, x[g][0]);
      dsp::store4(pair[g][0]->r.data() + i, x[g][1]);
    }
  }
  // The last zero to three frames, continuing from the same states: of 10 frames, 8 and 9 are done
  // here.
  for (; i < frames; ++i) {
    for (std::size_t g = 0; g < G; ++g) {
      float* const al = pair[g][0]->l.data();
      float* const ar = pair[g][0]->r.data();
      float* const bl = pair[g][1]->l.data();
      float* const br = pair[g][1]->r.data();
      // All four inputs are read before anything is stored, because both halves may point at the
      // same buffers.
      dsp::Float4 x{al[i], ar[i], bl[i], br[i]};
      for (std::size_t b = 0; b < N; ++b) x = dsp::section_step(c[g][b], x, z1[g][b], z2[g][b]);
      bl[i] = x[2];
      br[i] = x[3];
      al[i] = x[0];
      ar[i] = x[1];
    }
  }
  // Puts the states back so that the next block carries on where this one stopped; without this
  // every block boundary would click.
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t b = 0; b < N; ++b) {
      dsp::Biquad& y = *pair[g][1]->sections[b];
      y.left = {z1[g][b][2], z2[g][b][2]};
      y.right = {z1[g][b][3], z2[g][b][3]};
      dsp::Biquad& x = *pair[g][0]->sections[b];
      x.left = {z1[g][b][0], z2[g][b][0]};
      x.right = {z1[g][b][1], z2[g][b][1]};
    }
  }
}

// Runs of N sections, four at a time.
template <std::size_t N>
void run_cascades(std::span<const EqRun> runs) {
  for (std::size_t at = 0; at < runs.size(); at += 4) {
    const std::span<const EqRun> four = runs.subspan(at, std::min<std::size_t>(4, runs.size() - at));
    // Two pairs read runs[2], so that form is used only for three or four runs.
    if (four.size() > 2) {
      run_cascades<N, 2>(four);
    } else {
      run_cascades<N, 1>(four);
    }
  }
}

// Runs that all have n sections.
template <std::size_t... Ns>
void run_cascades_of(std::size_t n, std::span<const EqRun> runs, std::index_sequence<Ns...>) {
  ((n == Ns + 1 ? run_cascades<Ns + 1>(runs) : void()), ...);
}

// Equalisers over their own signals, those with as many sections four at a time.
void process_eqs(std::span<const EqRun> runs) {
  constexpr std::size_t MOST = 4;
  // One pass per section count, because lanes that run together must have equally long cascades.
  // Runs with no sections match no pass, which leaves their audio as it is.
  for (std::size_t n = 1; n <= MAX_EQ_BANDS; ++n) {
    std::array<EqRun, MOST> batch;
    std::size_t count = 0;
    for (const EqRun& run : runs) {
      if (run.count != n || run.l.empty()) continue;
      batch[count++] = run;
      if (count == MOST) {
        // The index sequence stands for the counts 1 to MAX_EQ_BANDS; the one equal to n selects
        // the template, turning a run-time count into a fixed loop bound.
        run_cascades_of(n, std::span(batch), std::make_index_sequence<MAX_EQ_BANDS>{});
        count = 0;
      }
    }
    // The one to three runs left over from the last full batch.
    if (count > 0) run_cascades_of(n, std::span(batch).first(count), std::make_index_sequence<MAX_EQ_BANDS>{});
  }
}

void process_eq(Insert& in, kinds::Eq& eq, std::span<float> l, std::span<float> r) {
  // A lone run is paired with itself, so it goes through the same arithmetic as a grouped one.
  const EqRun run = eq_run(in, eq, l, r);
  process_eqs(std::span(&run, 1));
}

void process_reverb(Insert& in, kinds::Reverb& reverb, std::span<float> l, std::span<float> r) {
  constexpr std::size_t chunk = 256;
  std::array<float, chunk> dry_l;
  std::array<float, chunk> dry_r;
  PowerMix weights;
  for (std::size_t at = 0; at < l.size(); at += chunk) {
    const std::size_t n = std::min(chunk, l.size() - at);
    // The convolver overwrites its input, so the dry signal has to be saved first for the mix
    // below.
    std::copy_n(l.begin() + static_cast<std::ptrdiff_t>(at), n, dry_l.begin());
    std::copy_n(r.begin() + static_cast<std::ptrdiff_t>(at), n, dry_r.begin());
    reverb.convolver.process(l.subspan(at, n), r.subspan(at, n));
    // Parameters 0 to 2 shaped the impulse; number 3 is the mix. Here i counts from the start of
    // the block while the dry copies start at the chunk, hence i - at.
    dsp::glide(in.smoothers[3], at, at + n, [&](std::size_t i, float mix) {
      weights.set(mix);
      l[i] = weights.apply(dry_l[i - at], l[i]);
      r[i] = weights.apply(dry_r[i - at], r[i]);
    });
  }
}

// Both channels feed one line as their average, so the echoes are mono and only the dry part stays
// stereo.
void process_delay(Insert& in, kinds::Delay& delay, std::span<float> l, std::span<float> r) {
  auto& s = in.smoothers;
  const float longest = static_cast<float>(delay.line.length() - 2);
  // The read position and the mix's weights are worked out again only when their inputs move.
  float time_ms = std::numeric_limits<float>::quiet_NaN();
  dsp::DelayLine::Tap at{};
  PowerMix weights;
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float time = s[0].step();
    const float feedback = s[1].step();
    weights.set(s[2].step());
    // Starting from NaN, which equals nothing, makes the first frame compute the position.
    if (!(time == time_ms)) {
      time_ms = time;
      // The line is read before this frame is written, so delay 0 is already one frame old and one
      // sample is taken off: 10 ms at 48000 is 480 samples, read at 479.
      at = delay.line.tap(std::fmin(longest, std::fmax(0.0f, time / 1000 * in.sample_rate - 1)));
    }
    const float tap = delay.line.read(at);
    delay.line.write((l[i] + r[i]) / 2 + feedback * tap);
    l[i] = weights.apply(l[i], tap);
    r[i] = weights.apply(r[i], tap);
  }
}

void process_saturation(Insert& in, std::span<float> l, std::span<float> r) {
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float drive = std::pow(10.0f, in.smoothers[0].step() / 20);
    const float mix = in.smoothers[1].step();
    // Dividing by tanh(drive) keeps full scale at full scale. At 0 dB, drive is 1 and an input of
    // 0.5 becomes 0.462 / 0.762, about 0.61.
    const float norm = std::tanh(drive);
    const auto shape = [&](float x) {
      // Only the shaped part is limited to ±1; the dry x enters the mix as it came.
      const float w = std::tanh(drive * std::fmin(std::fmax(x, -1.0f), 1.0f)) / norm;
      return equal_power_mix(x, w, mix);
    };
    l[i] = shape(l[i]);
    r[i] = shape(r[i]);
  }
}

void process_width(Insert& in, std::span<float> l, std::span<float> r) {
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float width = in.smoothers[0].step();
    const float mid = (l[i] + r[i]) / 2;
    // Width 0 gives mono and 1 leaves the signal alone. With l = 1, r = 0 and width 2, mid is 0.5
    // and side is 1, giving 1.5 and −0.5.
    const float side = (l[i] - r[i]) / 2 * width;
    l[i] = mid + side;
    r[i] = mid - side;
  }
}

void process_native(kinds::Native& native, std::span<float> l, std::span<float> r) {
  constexpr std::size_t most = 4096;  // the most a plugin takes in one call
  for (std::size_t at = 0; at < l.size(); at += most) {
    // A block of 10000 frames goes in as 4096, 4096 and 1808.
    const std::size_t n = std::min(most, l.size() - at);
    native.plugin->process(l.subspan(at, n), r.subspan(at, n));
  }
}

}  // namespace

std::expected<std::unique_ptr<plugins::NativePlugin>, std::string> load_native(
    const InsertSpec& spec, std::uint32_t sample_rate) {
  if (!spec.plugin_id) return std::unexpected(std::string("A plugin insert names no plugin"));
  std::optional<std::vector<std::uint8_t>> state;
  // A missing or empty state is handed on as none. One that does not decode fails the load instead
  // of starting the plugin without its settings.
  if (spec.plugin_state && !spec.plugin_state->empty()) {
    auto bytes = harmalux::base64::decode(*spec.plugin_state);
    if (!bytes) return std::unexpected(fmt::format("The plugin's state is damaged: {}", bytes.error()));
    state = std::move(*bytes);
  }
  return plugins::load(*spec.plugin_id, sample_rate, std::move(state));
}

// The order matters: the kind needs the normalised parameters, the smoothers need the sample rate,
// and retune() needs all of these together with the bands.
Insert Insert::build(const InsertSpec& spec, std::uint32_t sample_rate) {
  Insert in;
  in.id = spec.id;
  in.type = spec.type;
  in.params = normalise(spec.type, spec.params);
  in.bands = eq_bands(spec.eq_bands);
  in.kind = build_kind(spec, in.params, sample_rate);
  in.sample_rate = static_cast<float>(sample_rate);
  for (std::size_t i = 0; i < MAX_PARAMS; ++i) {
    // Starting at the target means that a new insert does not glide in from 0.
    in.smoothers[i] = dsp::Smoother::settled(in.params[i], in.sample_rate);
  }
  in.enabled = spec.enabled;
  in.retune();
  return in;
}

// Replaces coefficients only and leaves filter memory, envelopes and delay lines alone. Smoothers
// are not touched either, so whoever changes a smoothed parameter must also set its target.
void Insert::retune() {
  std::visit(Overloaded{
                 [&](kinds::Eq& eq) {
                   for (std::size_t b = 0; b < bands.count; ++b) {
                     const EqBand& band = bands.bands[b];
                     if (!band.kind) continue;
                     // Done for disabled bands too; eq_run() is what leaves those out.
                     eq.sections[b].coefficients = dsp::biquad_coefficients(
                         *band.kind, band.frequency, band.q, band.gain, sample_rate);
                   }
                 },
                 [&](kinds::Compressor& c) { c.state.retune_compressor(params); },
                 [&](kinds::Limiter& c) { c.state.retune_limiter(params); },
                 [](auto&) {},
             },
             kind);
}

void Insert::process(std::span<float> left, std::span<float> right) {
  // A disabled insert stands still: its smoothers, delay lines and envelopes do not advance, and
  // it resumes from the state it had.
  if (!enabled) return;
  const std::size_t n = std::min(left.size(), right.size());
  std::span<float> l = left.first(n);
  std::span<float> r = right.first(n);
  // Unlike retune(), this has no catch-all, so a kind without a handler here fails to compile.
  std::visit(Overloaded{
                 [](kinds::Passthrough&) {},
                 [&](kinds::Gain&) { process_gain(*this, l, r); },
                 [&](kinds::Eq& eq) { process_eq(*this, eq, l, r); },
                 [&](kinds::Compressor& c) { c.state.process(l, r); },
                 [&](kinds::Limiter& c) { c.state.process(l, r); },
                 [&](kinds::Gate& g) { g.state.process(params, l, r); },
                 [&](kinds::Reverb& rv) { process_reverb(*this, rv, l, r); },
                 [&](kinds::Delay& d) { process_delay(*this, d, l, r); },
                 [&](kinds::Chorus& c) { process_chorus(*this, c, l, r); },
                 [&](kinds::Flanger& f) { process_flanger(*this, f, l, r); },
                 [&](kinds::Phaser& p) { process_phaser(*this, p, l, r); },
                 [&](kinds::Tremolo&) { process_tremolo(*this, l, r); },
                 [&](kinds::Saturation&) { process_saturation(*this, l, r); },
                 [&](kinds::StereoWidth&) { process_width(*this, l, r); },
                 [&](kinds::Native& p) { process_native(p, l, r); },
             },
             kind);
}

// inserts[i] works on left[i] and right[i]. An insert or buffer must not appear twice in a call,
// because grouped work loads several states before it stores them.
void Insert::process_together(std::span<Insert* const> inserts, std::span<const std::span<float>> left,
                              std::span<const std::span<float>> right) {
  constexpr std::size_t MOST = 8;  // gathered at a time on the stack
  std::array<EqRun, MOST> eqs;
  std::array<effects::Compressor*, MOST> dynamics;
  std::array<std::span<float>, MOST> dynamics_left;
  std::array<std::span<float>, MOST> dynamics_right;
  std::size_t eq_count = 0;
  std::size_t dynamics_count = 0;
  const std::size_t frames = inserts.empty() ? 0 : std::min(left[0].size(), right[0].size());
  // Lanes advance together, so grouping needs one common length; otherwise the inserts run one by
  // one.
  const bool even = std::ranges::all_of(left, [&](auto l) { return l.size() == frames; }) &&
                    std::ranges::all_of(right, [&](auto r) { return r.size() == frames; });
  if (!even) {
    for (std::size_t i = 0; i < inserts.size(); ++i) inserts[i]->process(left[i], right[i]);
    return;
  }
  // Runs what has been gathered and empties both lists. With nothing gathered it does nothing.
  const auto flush = [&] {
    process_eqs(std::span(eqs).first(eq_count));
    effects::Compressor::process_together(std::span(dynamics).first(dynamics_count),
                                          std::span(dynamics_left).first(dynamics_count),
                                          std::span(dynamics_right).first(dynamics_count));
    eq_count = 0;
    dynamics_count = 0;
  };
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    Insert& in = *inserts[i];
    const std::size_t n = std::min(left[i].size(), right[i].size());
    const std::span<float> l = left[i].first(n);
    const std::span<float> r = right[i].first(n);
    effects::Compressor* dynamic = nullptr;
    // Compressors and limiters hold the same state type and differ only in how they were tuned, so
    // they can share lanes.
    if (auto* c = std::get_if<kinds::Compressor>(&in.kind)) dynamic = &c->state;
    if (auto* c = std::get_if<kinds::Limiter>(&in.kind)) dynamic = &c->state;
    auto* eq = std::get_if<kinds::Eq>(&in.kind);
    if (!in.enabled || n == 0 || (eq == nullptr && dynamic == nullptr)) {
      // Runs at once, possibly ahead of inserts gathered earlier; this changes nothing as long as
      // their signals are separate.
      in.process(l, r);
      continue;
    }
    if (eq != nullptr) {
      eqs[eq_count++] = eq_run(in, *eq, l, r);
    } else {
      dynamics[dynamics_count] = dynamic;
      dynamics_left[dynamics_count] = l;
      // The count goes up only here, after all three arrays have been filled at the same index.
      dynamics_right[dynamics_count++] = r;
    }
    // Must come before the next insert is gathered, which would otherwise write past the end of a
    // full array.
    if (eq_count == MOST || dynamics_count == MOST) flush();
  }
  flush();
}

}  // namespace native_engine::effects

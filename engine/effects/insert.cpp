#include "engine/effects/insert.h"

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

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::size_t line_length(float seconds, std::uint32_t rate) {
  const auto n = harmalux::saturating_cast<std::size_t>(std::floor(seconds * static_cast<float>(rate)));
  return std::max<std::size_t>(n, 4) + 2;
}

dsp::Convolver build_reverb(const InsertParams& p, std::uint32_t rate) {
  const dsp::StereoImpulse impulse = dsp::reverb_impulse(rate, p[0], p[1], p[2]);
  double energy = 0;
  for (float x : impulse.left) energy += static_cast<double>(x) * x;
  for (float x : impulse.right) energy += static_cast<double>(x) * x;
  const std::size_t n = std::max({impulse.left.size(), impulse.right.size(), std::size_t{1}});
  const auto rms = static_cast<float>(std::sqrt(energy / (2.0 * static_cast<double>(n))));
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
  return kinds::Passthrough{};
}

void process_gain(Insert& in, std::span<float> l, std::span<float> r) {
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float g = std::pow(10.0f, in.smoothers[0].step() / 20);
    l[i] *= g;
    r[i] *= g;
  }
}

// Sample by sample through the whole cascade, both channels side by side in the lanes of one
// register, with every state in a local: the result is the same as band after band over the block,
// but the sections run on both channels at once instead of each waiting on its own state in memory.
template <std::size_t N>
void run_cascade(const std::array<dsp::Biquad*, MAX_EQ_BANDS>& active, std::span<float> l, std::span<float> r) {
  std::array<dsp::BiquadCoefficients, N> c;
  std::array<dsp::Float4, N> z1;
  std::array<dsp::Float4, N> z2;
  for (std::size_t b = 0; b < N; ++b) {
    c[b] = active[b]->coefficients;
    z1[b] = dsp::Float4{active[b]->left.z1, active[b]->right.z1, 0, 0};
    z2[b] = dsp::Float4{active[b]->left.z2, active[b]->right.z2, 0, 0};
  }
  for (std::size_t i = 0; i < l.size(); ++i) {
    dsp::Float4 x{l[i], r[i], 0, 0};
    for (std::size_t b = 0; b < N; ++b) x = dsp::section_step(c[b], x, z1[b], z2[b]);
    l[i] = x[0];
    r[i] = x[1];
  }
  for (std::size_t b = 0; b < N; ++b) {
    active[b]->left = {z1[b][0], z2[b][0]};
    active[b]->right = {z1[b][1], z2[b][1]};
  }
}

template <std::size_t... Ns>
void run_cascade_of(std::size_t n, const std::array<dsp::Biquad*, MAX_EQ_BANDS>& active, std::span<float> l,
                    std::span<float> r, std::index_sequence<Ns...>) {
  ((n == Ns + 1 ? run_cascade<Ns + 1>(active, l, r) : void()), ...);
}

// A flat section (b = a) at rest stays at rest and passes its input unchanged, so it is skipped.
bool is_resting_identity(const dsp::Biquad& s) {
  const dsp::BiquadCoefficients& c = s.coefficients;
  const bool flat = c.b0 == 1.0f && c.b1 == c.a1 && c.b2 == c.a2;
  return flat && s.left.z1 == 0.0f && s.left.z2 == 0.0f && s.right.z1 == 0.0f && s.right.z2 == 0.0f;
}

void process_eq(Insert& in, kinds::Eq& eq, std::span<float> l, std::span<float> r) {
  if (l.empty()) return;
  std::array<dsp::Biquad*, MAX_EQ_BANDS> active{};
  std::size_t n = 0;
  for (std::size_t b = 0; b < in.bands.count; ++b) {
    const EqBand& band = in.bands.bands[b];
    if (!band.enabled || !band.kind || is_resting_identity(eq.sections[b])) continue;
    active[n++] = &eq.sections[b];
  }
  run_cascade_of(n, active, l, r, std::make_index_sequence<MAX_EQ_BANDS>{});
}

void process_reverb(Insert& in, kinds::Reverb& reverb, std::span<float> l, std::span<float> r) {
  constexpr std::size_t chunk = 256;
  std::array<float, chunk> dry_l;
  std::array<float, chunk> dry_r;
  PowerMix weights;
  for (std::size_t at = 0; at < l.size(); at += chunk) {
    const std::size_t n = std::min(chunk, l.size() - at);
    std::copy_n(l.begin() + static_cast<std::ptrdiff_t>(at), n, dry_l.begin());
    std::copy_n(r.begin() + static_cast<std::ptrdiff_t>(at), n, dry_r.begin());
    reverb.convolver.process(l.subspan(at, n), r.subspan(at, n));
    dsp::glide(in.smoothers[3], at, at + n, [&](std::size_t i, float mix) {
      weights.set(mix);
      l[i] = weights.apply(dry_l[i - at], l[i]);
      r[i] = weights.apply(dry_r[i - at], r[i]);
    });
  }
}

void process_delay(Insert& in, kinds::Delay& delay, std::span<float> l, std::span<float> r) {
  auto& s = in.smoothers;
  const float longest = static_cast<float>(delay.line.length() - 2);
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float time_ms = s[0].step();
    const float feedback = s[1].step();
    const float mix = s[2].step();
    const float d = std::fmin(longest, std::fmax(0.0f, time_ms / 1000 * in.sample_rate - 1));
    const float tap = delay.line.read(d);
    delay.line.write((l[i] + r[i]) / 2 + feedback * tap);
    l[i] = equal_power_mix(l[i], tap, mix);
    r[i] = equal_power_mix(r[i], tap, mix);
  }
}

void process_saturation(Insert& in, std::span<float> l, std::span<float> r) {
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float drive = std::pow(10.0f, in.smoothers[0].step() / 20);
    const float mix = in.smoothers[1].step();
    const float norm = std::tanh(drive);
    const auto shape = [&](float x) {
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
    const float side = (l[i] - r[i]) / 2 * width;
    l[i] = mid + side;
    r[i] = mid - side;
  }
}

void process_native(kinds::Native& native, std::span<float> l, std::span<float> r) {
  constexpr std::size_t most = 4096;  // the most a plugin takes in one call
  for (std::size_t at = 0; at < l.size(); at += most) {
    const std::size_t n = std::min(most, l.size() - at);
    native.plugin->process(l.subspan(at, n), r.subspan(at, n));
  }
}

}  // namespace

std::expected<std::unique_ptr<plugins::NativePlugin>, std::string> load_native(
    const InsertSpec& spec, std::uint32_t sample_rate) {
  if (!spec.plugin_id) return std::unexpected(std::string("A plugin insert names no plugin"));
  std::optional<std::vector<std::uint8_t>> state;
  if (spec.plugin_state && !spec.plugin_state->empty()) {
    auto bytes = harmalux::base64::decode(*spec.plugin_state);
    if (!bytes) return std::unexpected(fmt::format("The plugin's state is damaged: {}", bytes.error()));
    state = std::move(*bytes);
  }
  return plugins::load(*spec.plugin_id, sample_rate, std::move(state));
}

Insert Insert::build(const InsertSpec& spec, std::uint32_t sample_rate) {
  Insert in;
  in.id = spec.id;
  in.type = spec.type;
  in.params = normalise(spec.type, spec.params);
  in.bands = eq_bands(spec.eq_bands);
  in.kind = build_kind(spec, in.params, sample_rate);
  in.sample_rate = static_cast<float>(sample_rate);
  for (std::size_t i = 0; i < MAX_PARAMS; ++i) {
    in.smoothers[i] = dsp::Smoother::settled(in.params[i], in.sample_rate);
  }
  in.enabled = spec.enabled;
  in.retune();
  return in;
}

void Insert::retune() {
  std::visit(Overloaded{
                 [&](kinds::Eq& eq) {
                   for (std::size_t b = 0; b < bands.count; ++b) {
                     const EqBand& band = bands.bands[b];
                     if (!band.kind) continue;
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
  if (!enabled) return;
  const std::size_t n = std::min(left.size(), right.size());
  std::span<float> l = left.first(n);
  std::span<float> r = right.first(n);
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

}  // namespace native_engine::effects

#include "engine/synth/preset_synth.h"

#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/dsp/float4.h"
#include "engine/synth/lowpass.h"
#include "engine/synth/waves.h"

namespace native_engine::synth {

namespace {

constexpr float MAX_NOTE_CUTOFF = 18000.0f;
constexpr float MAX_INCREMENT = 0.49f;  // keeps every oscillator under Nyquist
constexpr float SILENT_LEVEL = 0.0001f;
constexpr std::uint32_t FILTER_INTERVAL = 16;
// Frames mixed at a time on the stack, so any buffer length renders without a heap buffer.
constexpr std::size_t CHUNK_FRAMES = 64;

struct BlockFactors {
  float attack_step;
  float decay_factor;
  float release_factor;
  float glide_factor;
  float q;
  float rate;
};

using dsp::Float4;
using dsp::Int4;

constexpr std::size_t LANES = 4;
constexpr std::int32_t ATTACK = static_cast<std::int32_t>(Stage::Attack);
constexpr std::int32_t DECAY_SUSTAIN = static_cast<std::int32_t>(Stage::DecaySustain);
constexpr std::int32_t RELEASE = static_cast<std::int32_t>(Stage::Release);

// Up to 4·G voices side by side, one in each lane of G groups of four, in the order given. Each
// lane runs the same operations in the same order as a voice alone would; selects stand for its
// branches. The lanes of absent voices stay silent.
template <std::size_t G>
struct VoiceLanes {
  // Every lane of the arrays below is set by the constructor, an absent voice's from an idle one.
  std::array<Voice*, LANES * G> voices{};
  std::array<std::array<Float4, 3>, G> phases;
  std::array<std::array<Float4, 3>, G> increments;
  std::array<Float4, G> level, base_cutoff, cutoff, designed_cutoff, velocity_gain;
  std::array<Float4, G> b0, b1, b2, a1, a2, z1, z2;
  std::array<Int4, G> stage, countdown, sounding;
  // The synth of the joint render each lane's voice belongs to (an absent voice's: the one before),
  // and bit k set where lane k's differs from lane k - 1's.
  std::array<std::uint8_t, LANES * G> owner{};
  std::uint32_t owner_changes = 0;

  VoiceLanes(std::span<Voice* const> given, std::span<const std::uint8_t> owners) {
    std::ranges::copy(given, voices.begin());
    std::ranges::copy(owners, owner.begin());
    for (std::size_t k = 1; k < owner.size(); ++k) {
      if (k >= owners.size()) owner[k] = owner[k - 1];
      if (owner[k] != owner[k - 1]) owner_changes |= 1u << k;
    }
    for (std::size_t k = 0; k < voices.size(); ++k) {
      const std::size_t g = k / LANES;
      const std::size_t l = k % LANES;
      const Voice v =
          voices[k] != nullptr ? *voices[k] : Voice{.increments = {0.25f, 0.25f, 0.25f}};
      for (std::size_t i = 0; i < 3; ++i) {
        phases[g][i][l] = v.phases[i];
        increments[g][i][l] = v.increments[i];
      }
      level[g][l] = v.level;
      base_cutoff[g][l] = v.base_cutoff;
      cutoff[g][l] = v.cutoff;
      designed_cutoff[g][l] = v.designed_cutoff;
      velocity_gain[g][l] = v.velocity_gain;
      b0[g][l] = v.b0;
      b1[g][l] = v.b1;
      b2[g][l] = v.b2;
      a1[g][l] = v.a1;
      a2[g][l] = v.a2;
      z1[g][l] = v.z1;
      z2[g][l] = v.z2;
      stage[g][l] = static_cast<std::int32_t>(v.stage);
      countdown[g][l] = static_cast<std::int32_t>(v.countdown);
      sounding[g][l] = voices[k] != nullptr ? -1 : 0;
    }
  }

  void store() const {
    for (std::size_t k = 0; k < voices.size(); ++k) {
      if (voices[k] == nullptr) continue;
      Voice& v = *voices[k];
      const std::size_t g = k / LANES;
      const std::size_t l = k % LANES;
      for (std::size_t i = 0; i < 3; ++i) v.phases[i] = phases[g][i][l];
      v.level = level[g][l];
      v.cutoff = cutoff[g][l];
      v.designed_cutoff = designed_cutoff[g][l];
      v.b0 = b0[g][l];
      v.b1 = b1[g][l];
      v.b2 = b2[g][l];
      v.a1 = a1[g][l];
      v.a2 = a2[g][l];
      v.z1 = z1[g][l];
      v.z2 = z2[g][l];
      v.stage = static_cast<Stage>(stage[g][l]);
      v.countdown = static_cast<std::uint32_t>(countdown[g][l]);
      v.active = sounding[g][l] != 0;
    }
  }
};

template <std::size_t G>
using LaneFrames = std::array<std::array<Float4, CHUNK_FRAMES>, G>;

template <std::size_t P, std::size_t G>
using PhaseFrames = std::array<std::array<std::array<Float4, CHUNK_FRAMES>, presets::TABLE[P].oscillator_count>, G>;

template <std::size_t G>
using CutoffFrames = std::array<std::array<Float4, CHUNK_FRAMES>, G>;

// Whether some sounding lane of each group has a cutoff that its glide still moves, or that its
// filter was not designed for: a group with neither keeps its cutoffs and its filter.
template <std::size_t G>
std::array<bool, G> unsettled(const VoiceLanes<G>& v, const BlockFactors& f) {
  std::array<bool, G> result{};
  for (std::size_t g = 0; g < G; ++g) {
    const Float4 cutoff = v.cutoff[g];
    const Float4 glided = v.base_cutoff[g] + (cutoff - v.base_cutoff[g]) * f.glide_factor;
    result[g] = dsp::any(v.sounding[g] & ((glided != cutoff) | (v.designed_cutoff[g] != cutoff)));
  }
  return result;
}

// Advances the phases of preset P's oscillators over the chunk, and the cutoffs of the groups that
// glide, keeping each frame's: all chains in one loop so that they overlap.
template <std::size_t P, std::size_t G>
void advance(VoiceLanes<G>& v, PhaseFrames<P, G>& phase_at, CutoffFrames<G>& cutoff_at,
             const std::array<bool, G>& gliding, std::size_t frames, const BlockFactors& f) {
  std::array<Float4, G> cutoff = v.cutoff;
  for (std::size_t j = 0; j < frames; ++j) {
    for (std::size_t g = 0; g < G; ++g) {
      for (std::size_t i = 0; i < presets::TABLE[P].oscillator_count; ++i) {
        Float4& phase = v.phases[g][i];
        phase_at[g][i][j] = phase;
        phase += v.increments[g][i];
        phase = phase >= 1.0f ? phase - 1.0f : phase;
      }
      if (gliding[g]) {
        cutoff_at[g][j] = cutoff[g];
        cutoff[g] = v.base_cutoff[g] + (cutoff[g] - v.base_cutoff[g]) * f.glide_factor;
      }
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    if (gliding[g]) v.cutoff[g] = v.sounding[g] != 0 ? cutoff[g] : v.cutoff[g];
  }
}

// The oscillators' mix of preset P in group g at frame j, from the stored phases. It depends on no
// other frame, so the per-sample loop works it out alongside its filter's chain.
template <std::size_t P, std::size_t G>
Float4 oscillators_at(const VoiceLanes<G>& v, const PhaseFrames<P, G>& phase_at, std::size_t g, std::size_t j) {
  constexpr Preset preset = presets::TABLE[P];
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Float4 x{};
    ((x += preset.oscillators[I].level *
           waves::sample<preset.oscillators[I].wave>(phase_at[g][I][j], v.increments[g][I])),
     ...);
    return x;
  }(std::make_index_sequence<preset.oscillator_count>{});
}

// Adds each frame's lanes to the mix of the synth that owns them, in lane order, four frames at a
// time. The lanes of one synth are adjacent, and an absent voice adds 0, which leaves a mix as it
// was: a sum that starts at +0 is never -0.
template <std::size_t G>
void add_lanes(const LaneFrames<G>& out, const VoiceLanes<G>& v, std::span<float* const> mixes, std::size_t frames) {
  constexpr std::size_t SLOTS = LANES * G;
  std::size_t j = 0;
  for (; j + 4 <= frames; j += 4) {
    std::array<Float4, SLOTS> f;
    for (std::size_t g = 0; g < G; ++g) {
      __m128 f0 = out[g][j];
      __m128 f1 = out[g][j + 1];
      __m128 f2 = out[g][j + 2];
      __m128 f3 = out[g][j + 3];
      _MM_TRANSPOSE4_PS(f0, f1, f2, f3);  // now one lane's four frames each
      f[4 * g] = f0;
      f[4 * g + 1] = f1;
      f[4 * g + 2] = f2;
      f[4 * g + 3] = f3;
    }
    Float4 sum = dsp::load4(mixes[v.owner[0]] + j) + f[0];
#pragma GCC unroll 12
    for (std::size_t k = 1; k < SLOTS; ++k) {
      if ((v.owner_changes >> k) & 1u) {
        dsp::store4(mixes[v.owner[k - 1]] + j, sum);
        sum = dsp::load4(mixes[v.owner[k]] + j);
      }
      sum += f[k];
    }
    dsp::store4(mixes[v.owner[SLOTS - 1]] + j, sum);
  }
  for (; j < frames; ++j) {
    for (std::size_t k = 0; k < SLOTS; ++k) mixes[v.owner[k]][j] += out[k / LANES][j][k % LANES];
  }
}

// One frame's filter coefficients for a group of four voices.
struct LaneFilter {
  Float4 b0, b1, b2, a1, a2;
};

// The filters of G groups over a chunk: each group's at the chunk's start, then the frames from
// which it changes, in order.
template <std::size_t G>
struct FilterPlan {
  struct Change {
    std::size_t frame;
    LaneFilter filter;
  };
  std::array<LaneFilter, G> start;
  std::array<std::array<Change, CHUNK_FRAMES>, G> changes;
  std::array<std::size_t, G> count{};
};

// Plans the filters each voice uses over the chunk, from the cutoffs at each frame of the groups
// that glide. The cutoff's glide and the redesign countdown depend on nothing else, so they run
// ahead of the per-sample loop, which then keeps its state in registers instead of around library
// calls. A lane is redesigned at the frames where its countdown reads 0: those of its countdown's
// value modulo the interval. A redesign for the cutoff the coefficients already hold would give
// them again, so it is skipped. Lanes are taken as sounding throughout: the redesigns after a
// voice falls silent are never used, and its cutoff and countdown are not read again before its
// next note resets them.
template <std::size_t G>
void filters(VoiceLanes<G>& v, FilterPlan<G>& plan, const CutoffFrames<G>& cutoff_at,
             const std::array<bool, G>& gliding, std::size_t frames, const BlockFactors& f) {
  constexpr std::int32_t LAST = static_cast<std::int32_t>(FILTER_INTERVAL - 1);
  for (std::size_t g = 0; g < G; ++g) {
    LaneFilter c{v.b0[g], v.b1[g], v.b2[g], v.a1[g], v.a2[g]};
    plan.start[g] = c;
    Float4 designed = v.designed_cutoff[g];
    const Int4 countdown = v.countdown[g];
    const Int4 sounding = v.sounding[g];
    v.countdown[g] =
        sounding != 0 ? ((countdown - static_cast<std::int32_t>(frames)) & LAST) : countdown;
    if (!gliding[g]) continue;
    std::uint32_t offsets = 0;  // bit k: some lane is redesigned at frames k modulo the interval
    for (std::size_t l = 0; l < LANES; ++l) {
      if (sounding[l] != 0) offsets |= 1u << (countdown[l] & LAST);
    }
    for (std::size_t base = 0; base < frames; base += FILTER_INTERVAL) {
      for (std::uint32_t rest = offsets; rest != 0; rest &= rest - 1) {
        const auto offset = static_cast<std::int32_t>(std::countr_zero(rest));
        const std::size_t j = base + static_cast<std::size_t>(offset);
        if (j >= frames) break;
        const Int4 due = sounding & (countdown == offset) & (cutoff_at[g][j] != designed);
        if (!dsp::any(due)) continue;
        for (std::size_t l = 0; l < LANES; ++l) {
          if (due[l] == 0) continue;
          const LowpassCoefficients d = lowpass(cutoff_at[g][j][l], f.q, f.rate);
          c.b0[l] = d.b0;
          c.b1[l] = d.b1;
          c.b2[l] = d.b2;
          c.a1[l] = d.a1;
          c.a2[l] = d.a2;
          designed[l] = cutoff_at[g][j][l];
        }
        plan.changes[g][plan.count[g]++] = {j, c};
      }
    }
    v.b0[g] = c.b0;
    v.b1[g] = c.b1;
    v.b2[g] = c.b2;
    v.a1[g] = c.a1;
    v.a2[g] = c.a2;
    v.designed_cutoff[g] = designed;
  }
}

// The voices over a chunk. The preset is a template argument so that its oscillator count and
// waves are constants: the wave choice vanishes from the per-sample path. A voice that falls
// silent stops at once; its phases run on to the call's end, which no one reads before its next
// note resets them.
template <std::size_t P, std::size_t G>
void render_voices(VoiceLanes<G>& v, std::span<float* const> mixes, std::size_t frames, const BlockFactors& f) {
  constexpr Preset preset = presets::TABLE[P];
  const std::array<bool, G> gliding = unsettled<G>(v, f);
  PhaseFrames<P, G> phase_at;
  CutoffFrames<G> cutoff_at;
  advance<P, G>(v, phase_at, cutoff_at, gliding, frames, f);
  FilterPlan<G> plan;
  filters<G>(v, plan, cutoff_at, gliding, frames, f);
  const Float4 one = dsp::splat<Float4>(1.0f);
  LaneFrames<G> x;  // each voice's share of the mix
  std::array<Float4, G> level = v.level;
  std::array<Float4, G> z1 = v.z1;
  std::array<Float4, G> z2 = v.z2;
  std::array<Int4, G> sounding = v.sounding;
  // Release is a decay towards 0 at its own rate: 0 + (level - 0) * factor is level * factor bit
  // for bit, a level being never negative. Only an attack ends within a call.
  std::array<Int4, G> attack, release;
  std::array<Float4, G> settle_to, settle_factor;
  for (std::size_t g = 0; g < G; ++g) {
    attack[g] = v.stage[g] == ATTACK;
    release[g] = v.stage[g] == RELEASE;
    settle_to[g] = release[g] ? Float4{} : dsp::splat<Float4>(preset.sustain);
    settle_factor[g] =
        release[g] ? dsp::splat<Float4>(f.release_factor) : dsp::splat<Float4>(f.decay_factor);
  }
  // Frames run in stretches over which every group keeps its filter.
  std::array<LaneFilter, G> filter = plan.start;
  std::array<std::size_t, G> next{};  // each group's next change
  for (std::size_t j = 0; j < frames;) {
    std::size_t stretch_end = frames;
    for (std::size_t g = 0; g < G; ++g) {
      if (next[g] < plan.count[g] && plan.changes[g][next[g]].frame == j)
        filter[g] = plan.changes[g][next[g]++].filter;
      if (next[g] < plan.count[g])
        stretch_end = std::min(stretch_end, plan.changes[g][next[g]].frame);
    }
    for (; j < stretch_end; ++j) {
#pragma GCC unroll 3
      for (std::size_t g = 0; g < G; ++g) {
        const Float4 settled = settle_to[g] + (level[g] - settle_to[g]) * settle_factor[g];
        const Float4 attacked = level[g] + f.attack_step;
        const Int4 peaked = attack[g] & (attacked >= 1.0f);
        const Float4 next = attack[g] ? (peaked ? one : attacked) : settled;
        level[g] = sounding[g] ? next : level[g];
        attack[g] &= ~(sounding[g] & peaked);
        const Int4 live = sounding[g] & ~(release[g] & (settled < SILENT_LEVEL));
        sounding[g] = live;

        const LaneFilter& c = filter[g];
        const Float4 in = oscillators_at<P, G>(v, phase_at, g, j);
        const Float4 y = c.b0 * in + z1[g];
        const Float4 next_z1 = c.b1 * in - c.a1 * y + z2[g];
        const Float4 next_z2 = c.b2 * in - c.a2 * y;
        z1[g] = live != 0 ? next_z1 : z1[g];
        z2[g] = live != 0 ? next_z2 : z2[g];
        x[g][j] = live != 0 ? level[g] * y * v.velocity_gain[g] : Float4{};
      }
    }
  }
  v.level = level;
  v.z1 = z1;
  v.z2 = z2;
  for (std::size_t g = 0; g < G; ++g)
    v.stage[g] = attack[g] ? ATTACK : (release[g] ? RELEASE : DECAY_SUSTAIN);
  v.sounding = sounding;
  add_lanes<G>(x, v, mixes, frames);
}

template <std::size_t G, std::size_t... P>
void render_voices_of(std::size_t preset, VoiceLanes<G>& lanes, std::span<float* const> mixes, std::size_t frames,
                      const BlockFactors& f, std::index_sequence<P...>) {
  ((preset == P ? render_voices<P, G>(lanes, mixes, frames, f) : void()), ...);
}

template <std::size_t G>
void render_voices_of(std::size_t preset, VoiceLanes<G>& lanes, std::span<float* const> mixes, std::size_t frames,
                      const BlockFactors& f) {
  render_voices_of<G>(preset, lanes, mixes, frames, f, std::make_index_sequence<presets::COUNT>{});
}

// Each frame of `mono` into every channel of its frame of `out`, whose last frame may be partial.
void spread(std::span<const float> mono, std::span<float> out, std::size_t channels) {
  const std::size_t whole = out.size() / channels;
  if (channels == 1) {
    std::ranges::copy(mono.first(whole), out.begin());
  } else if (channels == 2) {
    for (std::size_t j = 0; j < whole; ++j) out[2 * j] = out[2 * j + 1] = mono[j];
  } else {
    for (std::size_t j = 0; j < whole; ++j)
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(j * channels), channels, mono[j]);
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(whole * channels), out.end(),
            mono[std::min(whole, mono.size() - 1)]);
}

}  // namespace

Synth::Synth(float rate) : rate_(rate) {}

void Synth::reset() {
  pedal_ = false;
  bend_ = 0.0f;
  voices_.fill(Voice{});
}

void Synth::tune(Voice& voice, float bend_factor) const {
  const Preset& preset = presets::TABLE[preset_];
  const float frequency =
      440.0f * std::exp2((static_cast<float>(voice.key) - 69.0f) / 12.0f) * bend_factor;
  for (std::size_t i = 0; i < preset.oscillator_count; ++i) {
    const Oscillator& osc = preset.oscillators[i];
    voice.increments[i] =
        std::fmin(frequency * osc.ratio * std::exp2(osc.detune / 1200.0f) / rate_, MAX_INCREMENT);
  }
}

void Synth::set_bend(float cents) {
  bend_ = cents;
  const float bend_factor = std::exp2(bend_ / 1200.0f);
  for (Voice& voice : voices_) {
    if (voice.active) tune(voice, bend_factor);
  }
}

void Synth::set_rate(float rate) {
  rate_ = rate;
  reset();
}

std::size_t Synth::choose_voice(std::uint8_t note) const {
  for (std::size_t i = 0; i < VOICE_COUNT; ++i) {
    if (!voices_[i].active) return i;
  }
  for (std::size_t i = 0; i < VOICE_COUNT; ++i) {
    if (voices_[i].key == note) return i;
  }
  // Oldest among those the predicate admits; scanning upwards with a strict compare keeps the
  // lower-numbered voice on equal stamps.
  const auto oldest = [this](auto admits) -> std::ptrdiff_t {
    std::ptrdiff_t found = -1;
    for (std::size_t i = 0; i < VOICE_COUNT; ++i) {
      if (admits(voices_[i]) &&
          (found < 0 || voices_[i].stamp < voices_[static_cast<std::size_t>(found)].stamp)) {
        found = static_cast<std::ptrdiff_t>(i);
      }
    }
    return found;
  };
  if (const auto i = oldest([](const Voice& v) { return v.stage == Stage::Release; }); i >= 0) {
    return static_cast<std::size_t>(i);
  }
  if (const auto i = oldest([](const Voice& v) { return v.held; }); i >= 0)
    return static_cast<std::size_t>(i);
  return static_cast<std::size_t>(oldest([](const Voice&) { return true; }));
}

void Synth::note_on(std::uint8_t note, std::uint8_t velocity) {
  Voice& voice = voices_[choose_voice(note)];
  const float v = static_cast<float>(std::min<std::uint8_t>(velocity, 127)) / 127.0f;
  const float cutoff = presets::TABLE[preset_].cutoff;
  const float amount = presets::TABLE[preset_].envelope_amount;
  voice = Voice{};
  voice.stamp = ++note_counter_;
  voice.velocity_gain = std::pow(v, 1.5f);
  voice.base_cutoff = std::fmin((0.6f * v + 0.6f) * cutoff, MAX_NOTE_CUTOFF);
  voice.cutoff = std::fmin(amount * voice.base_cutoff, MAX_NOTE_CUTOFF);
  voice.key = note;
  tune(voice, std::exp2(bend_ / 1200.0f));
  voice.stage = Stage::Attack;
  voice.active = true;
}

void Synth::note_off(std::uint8_t note) {
  for (Voice& voice : voices_) {
    if (!voice.active || voice.key != note || voice.stage == Stage::Release) continue;
    if (pedal_) {
      voice.held = true;
    } else {
      voice.stage = Stage::Release;
    }
  }
}

void Synth::set_pedal(bool down) {
  pedal_ = down;
  if (down) return;
  for (Voice& voice : voices_) {
    if (!voice.held) continue;
    voice.held = false;
    voice.stage = Stage::Release;
  }
}

bool Synth::handle_midi(std::span<const std::uint8_t> message) {
  if (message.size() < 2) return false;
  const std::uint8_t first = message[1];
  const std::uint8_t second = message.size() >= 3 ? message[2] : 0;
  switch (message[0] & 0xF0) {
    case 0x90:
      if (second > 0) {
        note_on(first, second);
        return true;
      }
      note_off(first);
      break;
    case 0x80:
      note_off(first);
      break;
    case 0xB0:
      if (first == 64) {
        set_pedal(second >= 64);
      } else if (first == 120 || first == 123) {
        reset();
      }
      break;
    case 0xE0:
      set_bend(static_cast<float>(second * 128 + first - 8192) / 8192.0f * 200.0f);
      break;
    default:
      break;
  }
  return false;
}

void Synth::apply(const Command& command) {
  std::visit(
      [this](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Command::NoteOn>) {
          note_on(kind.note, kind.velocity);
        } else if constexpr (std::is_same_v<Kind, Command::NoteOff>) {
          note_off(kind.note);
        } else if constexpr (std::is_same_v<Kind, Command::SetPreset>) {
          if (kind.index < presets::COUNT) {
            reset();
            preset_ = kind.index;
          }
        } else if constexpr (std::is_same_v<Kind, Command::SetVolume>) {
          // fmax first: a NaN volume silences instead of poisoning every later sample.
          volume_ = std::fmin(std::fmax(kind.volume, 0.0f), 1.0f);
        } else if constexpr (std::is_same_v<Kind, Command::AllNotesOff>) {
          reset();
        }
      },
      command.kind);
}

std::size_t Synth::active_voices() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(voices_, [](const Voice& v) { return v.active; }));
}

template <class Out>
void Synth::render_chunks(std::span<Synth* const> synths, std::size_t frames, Out&& out) {
  for (std::size_t first = 0; first < synths.size();) {
    // The synths rendered together: of one preset and rate, with room for all their voices.
    const Synth& lead = *synths[first];
    std::array<Voice*, VOICE_COUNT> sounding{};
    std::array<std::uint8_t, VOICE_COUNT> owners{};
    std::size_t count = 0;
    std::size_t end = first;
    for (; end < synths.size() && end - first < MAX_TOGETHER; ++end) {
      Synth& synth = *synths[end];
      if (end > first && (synth.preset_ != lead.preset_ || synth.rate_ != lead.rate_)) break;
      // A synth whose voices do not all fit waits for the next batch; the first always fits.
      const std::size_t before = count;
      bool fits = true;
      for (Voice& voice : synth.voices_) {
        if (!voice.active) continue;
        if (count == VOICE_COUNT) {
          fits = false;
          break;
        }
        owners[count] = static_cast<std::uint8_t>(end - first);
        sounding[count++] = &voice;
      }
      if (!fits) {
        count = before;
        break;
      }
    }
    const std::span<Synth* const> batch = synths.subspan(first, end - first);
    const Preset& preset = presets::TABLE[lead.preset_];
    const float r = lead.rate_;
    const BlockFactors factors{
        .attack_step = 1.0f / std::fmax(preset.attack * r, 1.0f),
        .decay_factor = std::exp(-1.0f / (std::fmax(preset.decay / 3.0f, 0.0001f) * r)),
        .release_factor = std::exp(-1.0f / (std::fmax(preset.release * 0.25f, 0.0001f) * r)),
        .glide_factor = std::exp(-1.0f / (std::fmax(preset.decay / 3.0f, 0.01f) * r)),
        .q = std::pow(10.0f, preset.resonance / 20.0f),
        .rate = r,
    };

    // The sounding voices in lanes for the whole call: eight at a time while more than twelve are
    // left, then the rest in one group of four, eight or twelve lanes. A voice that falls silent
    // keeps its lane, silent, to the call's end.
    const std::span<Voice* const> all = std::span(sounding).first(count);
    const std::span<const std::uint8_t> owner = std::span(owners).first(count);
    constexpr std::size_t EIGHT = 2 * LANES;
    constexpr std::size_t TWELVE = 3 * LANES;
    std::size_t eights = 0;
    std::array<std::optional<VoiceLanes<2>>, VOICE_COUNT / EIGHT> octets;
    const auto take = [&](auto& group, std::size_t at) { group.emplace(all.subspan(at), owner.subspan(at)); };
    for (; count - eights * EIGHT > TWELVE; ++eights) {
      octets[eights].emplace(all.subspan(eights * EIGHT, EIGHT), owner.subspan(eights * EIGHT, EIGHT));
    }
    const std::size_t rest = count - eights * EIGHT;
    std::optional<VoiceLanes<1>> quartet;
    std::optional<VoiceLanes<3>> twelve;
    if (rest > EIGHT) {
      take(twelve, eights * EIGHT);
    } else if (rest > LANES) {
      take(octets[eights], eights * EIGHT);
      ++eights;
    } else if (rest > 0) {
      take(quartet, eights * EIGHT);
    }

    std::array<std::array<float, CHUNK_FRAMES>, MAX_TOGETHER> mix;
    std::array<float*, MAX_TOGETHER> mixes;
    for (std::size_t i = 0; i < batch.size(); ++i) mixes[i] = mix[i].data();
    const std::span<float* const> targets = std::span(mixes).first(batch.size());
    for (std::size_t start = 0; start < frames; start += CHUNK_FRAMES) {
      const std::size_t n = std::min(CHUNK_FRAMES, frames - start);
      for (std::size_t i = 0; i < batch.size(); ++i) std::fill_n(mixes[i], n, 0.0f);
      // Each frame sums its synth's voices in voice order.
      for (std::size_t i = 0; i < eights; ++i) render_voices_of<2>(lead.preset_, *octets[i], targets, n, factors);
      if (quartet) render_voices_of<1>(lead.preset_, *quartet, targets, n, factors);
      if (twelve) render_voices_of<3>(lead.preset_, *twelve, targets, n, factors);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const float gain = batch[i]->volume_ * 0.5f;
        const std::span<float> chunk(mixes[i], n);
        for (float& value : chunk) value = std::clamp(value * gain, -1.0f, 1.0f);
        out(first + i, start, std::span<const float>(chunk));
      }
    }
    for (std::size_t i = 0; i < eights; ++i) octets[i]->store();
    if (quartet) quartet->store();
    if (twelve) twelve->store();
    first = end;
  }
}

void Synth::render(std::span<float> buffer, std::size_t channels) {
  if (buffer.empty()) return;
  if (channels == 0) channels = 1;
  const std::size_t frames = buffer.size() / channels + (buffer.size() % channels != 0 ? 1 : 0);
  Synth* const self = this;
  render_chunks(std::span(&self, 1), frames, [&](std::size_t, std::size_t start, std::span<const float> chunk) {
    const std::size_t first = start * channels;
    spread(chunk, buffer.subspan(first, std::min(chunk.size() * channels, buffer.size() - first)), channels);
  });
}

void Synth::render_add(std::span<Synth* const> synths, std::span<const std::span<float>> left,
                       std::span<const std::span<float>> right) {
  if (synths.empty()) return;
  render_chunks(synths, left[0].size(), [&](std::size_t i, std::size_t start, std::span<const float> chunk) {
    float* l = left[i].data() + start;
    float* r = right[i].data() + start;
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      l[k] += chunk[k];
      r[k] += chunk[k];
    }
  });
}

}  // namespace native_engine::synth

#include "engine/synth/preset_synth.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "engine/synth/lowpass.h"
#include "engine/synth/waves.h"

namespace native_engine::synth {

namespace {

constexpr float MAX_NOTE_CUTOFF = 18000.0f;
constexpr float MAX_INCREMENT = 0.49f;  // keeps every oscillator under Nyquist
constexpr float SILENT_LEVEL = 0.0001f;
constexpr std::uint32_t FILTER_INTERVAL = 16;
// Frames mixed at a time on the stack, so any buffer length renders without a heap buffer.
constexpr std::size_t CHUNK_FRAMES = 256;

struct BlockFactors {
  float attack_step;
  float decay_factor;
  float release_factor;
  float glide_factor;
  float q;
  float rate;
};

// The oscillators' mix of preset P for the chunk. The phases advance by repeated addition, all
// oscillators in one loop so that their chains overlap; the waves are then computed from the stored
// phases in loops free of dependencies and branches, which vectorise.
template <std::size_t P>
void oscillators(Voice& v, std::span<float> x) {
  constexpr Preset preset = presets::TABLE[P];
  constexpr std::size_t count = preset.oscillator_count;
  std::array<std::array<float, CHUNK_FRAMES>, count> phase_at;
  std::array<float, count> phase;
  std::ranges::copy_n(v.phases.begin(), count, phase.begin());
  for (std::size_t j = 0; j < x.size(); ++j) {
    for (std::size_t i = 0; i < count; ++i) {
      phase_at[i][j] = phase[i];
      phase[i] += v.increments[i];
      if (phase[i] >= 1.0f) phase[i] -= 1.0f;
    }
  }
  std::ranges::copy(phase, v.phases.begin());

  std::ranges::fill(x, 0.0f);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto add = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      constexpr Oscillator osc = preset.oscillators[K];
      const float increment = v.increments[K];
      for (std::size_t j = 0; j < x.size(); ++j) {
        x[j] += osc.level * waves::sample<osc.wave>(phase_at[K][j], increment);
      }
    };
    (add(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<count>{});
}

// K voices over a chunk, side by side so that their filter chains overlap; each frame still adds
// them in the order given. The preset is a template argument so that its oscillator count and waves
// are constants: the wave choice vanishes from the per-sample path. A voice that falls silent stops
// at once; its phases ran on to the chunk's end, which no one reads before its next note resets them.
template <std::size_t P, std::size_t K>
void render_voices(const std::array<Voice*, K>& voices, std::span<float> mix, const BlockFactors& f) {
  // Work on copies: writes to the mix would otherwise force every voice field through memory.
  std::array<Voice, K> vs;
  std::array<std::array<float, CHUNK_FRAMES>, K> x_at;
  std::array<bool, K> sounding;
  for (std::size_t i = 0; i < K; ++i) {
    vs[i] = *voices[i];
    oscillators<P>(vs[i], std::span(x_at[i].data(), mix.size()));
    sounding[i] = true;
  }
  constexpr Preset preset = presets::TABLE[P];
  for (std::size_t j = 0; j < mix.size(); ++j) {
    for (std::size_t i = 0; i < K; ++i) {
      if (!sounding[i]) continue;
      Voice& v = vs[i];
      switch (v.stage) {
        case Stage::Release:
          v.level *= f.release_factor;
          if (v.level < SILENT_LEVEL) {
            v.active = false;
            sounding[i] = false;
            continue;
          }
          break;
        case Stage::Attack:
          v.level += f.attack_step;
          if (v.level >= 1.0f) {
            v.level = 1.0f;
            v.stage = Stage::DecaySustain;
          }
          break;
        case Stage::DecaySustain:
          v.level = preset.sustain + (v.level - preset.sustain) * f.decay_factor;
          break;
      }

      if (v.countdown == 0) {
        const LowpassCoefficients c = lowpass(v.cutoff, f.q, f.rate);
        v.b0 = c.b0;
        v.b1 = c.b1;
        v.b2 = c.b2;
        v.a1 = c.a1;
        v.a2 = c.a2;
        v.countdown = FILTER_INTERVAL - 1;
      } else {
        --v.countdown;
      }
      v.cutoff = v.base_cutoff + (v.cutoff - v.base_cutoff) * f.glide_factor;

      const float x = x_at[i][j];
      const float y = v.b0 * x + v.z1;
      v.z1 = v.b1 * x - v.a1 * y + v.z2;
      v.z2 = v.b2 * x - v.a2 * y;
      mix[j] += v.level * y * v.velocity_gain;
    }
  }
  for (std::size_t i = 0; i < K; ++i) *voices[i] = vs[i];
}

template <std::size_t K, std::size_t... P>
void render_voices_of(std::size_t preset, const std::array<Voice*, K>& voices, std::span<float> mix,
                      const BlockFactors& f, std::index_sequence<P...>) {
  ((preset == P ? render_voices<P, K>(voices, mix, f) : void()), ...);
}

template <std::size_t K>
void render_voices_of(std::size_t preset, const std::array<Voice*, K>& voices, std::span<float> mix,
                      const BlockFactors& f) {
  render_voices_of<K>(preset, voices, mix, f, std::make_index_sequence<presets::COUNT>{});
}

}  // namespace

Synth::Synth(float rate) : rate_(rate) {}

void Synth::reset() {
  pedal_ = false;
  bend_ = 0.0f;
  voices_.fill(Voice{});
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
      if (admits(voices_[i]) && (found < 0 || voices_[i].stamp < voices_[static_cast<std::size_t>(found)].stamp)) {
        found = static_cast<std::ptrdiff_t>(i);
      }
    }
    return found;
  };
  if (const auto i = oldest([](const Voice& v) { return v.stage == Stage::Release; }); i >= 0) {
    return static_cast<std::size_t>(i);
  }
  if (const auto i = oldest([](const Voice& v) { return v.held; }); i >= 0) return static_cast<std::size_t>(i);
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
      bend_ = static_cast<float>(second * 128 + first - 8192) / 8192.0f * 200.0f;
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
  return static_cast<std::size_t>(std::ranges::count_if(voices_, [](const Voice& v) { return v.active; }));
}

void Synth::render(std::span<float> buffer, std::size_t channels) {
  if (buffer.empty()) return;
  if (channels == 0) channels = 1;
  const Preset& preset = presets::TABLE[preset_];
  const float r = rate_;

  const float bend_factor = std::exp2(bend_ / 1200.0f);
  for (Voice& voice : voices_) {
    if (!voice.active) continue;
    const float frequency = 440.0f * std::exp2((static_cast<float>(voice.key) - 69.0f) / 12.0f) * bend_factor;
    for (std::size_t i = 0; i < preset.oscillator_count; ++i) {
      const Oscillator& osc = preset.oscillators[i];
      voice.increments[i] =
          std::fmin(frequency * osc.ratio * std::exp2(osc.detune / 1200.0f) / r, MAX_INCREMENT);
    }
  }
  const BlockFactors factors{
      .attack_step = 1.0f / std::fmax(preset.attack * r, 1.0f),
      .decay_factor = std::exp(-1.0f / (std::fmax(preset.decay / 3.0f, 0.0001f) * r)),
      .release_factor = std::exp(-1.0f / (std::fmax(preset.release * 0.25f, 0.0001f) * r)),
      .glide_factor = std::exp(-1.0f / (std::fmax(preset.decay / 3.0f, 0.01f) * r)),
      .q = std::pow(10.0f, preset.resonance / 20.0f),
      .rate = r,
  };
  const float gain = volume_ * 0.5f;

  const std::size_t frames = buffer.size() / channels + (buffer.size() % channels != 0 ? 1 : 0);
  std::array<float, CHUNK_FRAMES> mix;
  for (std::size_t start = 0; start < frames; start += CHUNK_FRAMES) {
    const std::span<float> chunk(mix.data(), std::min(CHUNK_FRAMES, frames - start));
    std::ranges::fill(chunk, 0.0f);
    // Two voices at a time into the chunk: each frame still sums its voices in voice order.
    Voice* waiting = nullptr;
    for (Voice& voice : voices_) {
      if (!voice.active) continue;
      if (waiting == nullptr) {
        waiting = &voice;
        continue;
      }
      render_voices_of<2>(preset_, {waiting, &voice}, chunk, factors);
      waiting = nullptr;
    }
    if (waiting != nullptr) render_voices_of<1>(preset_, {waiting}, chunk, factors);
    for (std::size_t j = 0; j < chunk.size(); ++j) {
      const float value = std::clamp(chunk[j] * gain, -1.0f, 1.0f);
      const std::size_t first = (start + j) * channels;
      const std::size_t last = std::min(first + channels, buffer.size());
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(first), buffer.begin() + static_cast<std::ptrdiff_t>(last),
                value);
    }
  }
}

}  // namespace native_engine::synth

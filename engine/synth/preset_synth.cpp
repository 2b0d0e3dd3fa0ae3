#include "engine/synth/preset_synth.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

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

}  // namespace

struct Synth::BlockFactors {
  const Preset& preset;
  float attack_step;
  float decay_factor;
  float release_factor;
  float glide_factor;
  float q;
  float rate;
};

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

void Synth::render_voice(Voice& voice, std::span<float> mix, const BlockFactors& f) const {
  const Preset& preset = f.preset;
  for (float& out : mix) {
    switch (voice.stage) {
      case Stage::Release:
        voice.level *= f.release_factor;
        if (voice.level < SILENT_LEVEL) {
          voice.active = false;
          return;
        }
        break;
      case Stage::Attack:
        voice.level += f.attack_step;
        if (voice.level >= 1.0f) {
          voice.level = 1.0f;
          voice.stage = Stage::DecaySustain;
        }
        break;
      case Stage::DecaySustain:
        voice.level = preset.sustain + (voice.level - preset.sustain) * f.decay_factor;
        break;
    }

    if (voice.countdown == 0) {
      const LowpassCoefficients c = lowpass(voice.cutoff, f.q, f.rate);
      voice.b0 = c.b0;
      voice.b1 = c.b1;
      voice.b2 = c.b2;
      voice.a1 = c.a1;
      voice.a2 = c.a2;
      voice.countdown = FILTER_INTERVAL - 1;
    } else {
      --voice.countdown;
    }
    voice.cutoff = voice.base_cutoff + (voice.cutoff - voice.base_cutoff) * f.glide_factor;

    float x = 0.0f;
    for (std::size_t i = 0; i < preset.oscillator_count; ++i) {
      const Oscillator& osc = preset.oscillators[i];
      x += osc.level * waves::sample(osc.wave, voice.phases[i], voice.increments[i]);
      voice.phases[i] += voice.increments[i];
      if (voice.phases[i] >= 1.0f) voice.phases[i] -= 1.0f;
    }

    const float y = voice.b0 * x + voice.z1;
    voice.z1 = voice.b1 * x - voice.a1 * y + voice.z2;
    voice.z2 = voice.b2 * x - voice.a2 * y;
    out += voice.level * y * voice.velocity_gain;
  }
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
      .preset = preset,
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
    // Voice by voice into the chunk: each frame still sums its voices in voice order.
    for (Voice& voice : voices_) {
      if (voice.active) render_voice(voice, chunk, factors);
    }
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

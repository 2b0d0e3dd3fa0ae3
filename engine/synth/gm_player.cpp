#include "engine/synth/gm_player.h"

#include <algorithm>

#include <fmt/format.h>

namespace native_engine::synth {

void Synthesizer::note_on(int channel, int key, int velocity) {
  ++calls_.note_on;
  keys_[channel & 15][key & 127] = velocity > 0;
}

void Synthesizer::note_off(int channel, int key) {
  ++calls_.note_off;
  keys_[channel & 15][key & 127] = false;
}

void Synthesizer::note_off_all(bool) {
  ++calls_.note_off_all;
  keys_ = {};
}

void Synthesizer::process_midi_message(int channel, int command, int data1, int data2) {
  ++calls_.midi;
  switch (command) {
    case 0x80:
      keys_[channel & 15][data1 & 127] = false;
      break;
    case 0x90:
      keys_[channel & 15][data1 & 127] = data2 > 0;
      break;
    case 0xB0:
      if (data1 == 120 || data1 == 123) keys_[channel & 15] = {};
      break;
    case 0xC0:
      programs_[channel & 15] = static_cast<std::uint8_t>(data1 & 127);
      break;
    default:
      break;
  }
}

std::size_t Synthesizer::sounding() const {
  std::size_t count = 0;
  for (const auto& channel : keys_) count += static_cast<std::size_t>(std::ranges::count(channel, true));
  return count;
}

void Synthesizer::render(std::span<float> left, std::span<float> right) {
  const auto keys = static_cast<float>(sounding());
  std::ranges::fill(left, keys * LEFT_PER_KEY);
  std::ranges::fill(right, keys * RIGHT_PER_KEY);
}

std::expected<GmPlayer, std::string> GmPlayer::create(const SharedSoundFont& font, std::uint32_t) {
  if (!font || !font->playable) {
    return std::unexpected(fmt::format("The SoundFont does not play: {}", font ? font->name : "none"));
  }
  return GmPlayer();
}

void GmPlayer::render_add(std::span<float> block, std::size_t channels, float gain) {
  channels = std::max<std::size_t>(channels, 1);
  const std::size_t frames = block.size() / channels;
  for (std::size_t start = 0; start < frames; start += left_.size()) {
    const std::size_t n = std::min(left_.size(), frames - start);
    synthesizer.render(std::span(left_).first(n), std::span(right_).first(n));
    for (std::size_t k = 0; k < n; ++k) {
      float* frame = block.data() + (start + k) * channels;
      if (channels == 1) {
        frame[0] += gain * (left_[k] + right_[k]) * 0.5f;
      } else {
        frame[0] += gain * left_[k];
        frame[1] += gain * right_[k];
      }
    }
  }
}

}  // namespace native_engine::synth

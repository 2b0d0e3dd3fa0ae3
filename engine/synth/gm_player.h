#pragma once
// The General MIDI player: one SoundFont synthesizer with the scratch buffers that let it add its
// stereo output into the engine's interleaved blocks. Built and dropped off the audio thread; its
// rendering and the synthesizer's note calls allocate nothing and may run on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "engine/synth/sound_font.h"
#include "engine/synth/timbrel/synthesizer.h"

namespace native_engine::synth {

class GmPlayer {
 public:
  static constexpr std::size_t CHUNK_FRAMES = 512;

  // "The SoundFont does not play: {}" when the synthesizer refuses its settings.
  static std::expected<GmPlayer, std::string> create(const SharedSoundFont& font, std::uint32_t sample_rate);

  // Renders in chunks of at most CHUNK_FRAMES frames and adds gain × left to channel 0 and
  // gain × right to channel 1 of every frame; one channel (or none) gets gain × the mean of both.
  void render_add(std::span<float> block, std::size_t channels, float gain);

  std::unique_ptr<timbrel::Synthesizer> synthesizer;
  std::uint32_t channel = 0;  // 9 for the percussion bank
  std::array<std::uint64_t, 2> held{};  // bit n while note n sounds from live playing

 private:
  explicit GmPlayer(std::unique_ptr<timbrel::Synthesizer> built) : synthesizer(std::move(built)) {}
  std::array<float, CHUNK_FRAMES> left_{};
  std::array<float, CHUNK_FRAMES> right_{};
};

}  // namespace native_engine::synth

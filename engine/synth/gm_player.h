#pragma once
// Stand-in for the General MIDI player until the SoundFont synthesizer joins the engine; it keeps
// the player's interface and members so callers need no change then. The stand-in synthesizer keeps
// a count of its calls and which keys sound, and renders a fixed level per sounding key, which is
// enough for the callers' tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/synth/sound_font.h"

namespace native_engine::synth {

class Synthesizer {
 public:
  static constexpr float LEFT_PER_KEY = 0.01f;
  static constexpr float RIGHT_PER_KEY = 0.005f;

  struct Calls {
    std::uint32_t note_on = 0;
    std::uint32_t note_off = 0;
    std::uint32_t note_off_all = 0;
    std::uint32_t midi = 0;
  };

  void note_on(int channel, int key, int velocity);
  void note_off(int channel, int key);
  // Immediate or released, every voice of every channel stops.
  void note_off_all(bool immediate);
  // command = status & 0xF0; 0xC0 selects the program data1.
  void process_midi_message(int channel, int command, int data1, int data2);
  // Writes block_frames frames of stereo into left and right.
  void render(std::span<float> left, std::span<float> right);

  const Calls& calls() const { return calls_; }
  int program(int channel) const { return programs_[channel & 15]; }
  std::size_t sounding() const;

 private:
  Calls calls_;
  std::array<std::uint8_t, 16> programs_{};
  std::array<std::array<bool, 128>, 16> keys_{};
};

class GmPlayer {
 public:
  // "The SoundFont does not play: {}" when the synthesizer cannot use the SoundFont.
  static std::expected<GmPlayer, std::string> create(const SharedSoundFont& font, std::uint32_t sample_rate);

  // Renders in 512-frame pieces and adds gain × left to channel 0 and gain × right to channel 1;
  // one channel gets gain × the mean of both.
  void render_add(std::span<float> block, std::size_t channels, float gain);

  Synthesizer synthesizer;
  std::uint32_t channel = 0;  // 9 for the percussion bank
  std::array<std::uint64_t, 2> held{};  // bit n while note n sounds from live playing

 private:
  GmPlayer() = default;
  std::array<float, 512> left_{};
  std::array<float, 512> right_{};
};

}  // namespace native_engine::synth

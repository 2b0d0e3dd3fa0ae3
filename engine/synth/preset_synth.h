#pragma once
// The built-in 48-voice subtractive synthesizer. It is driven from the real-time output thread (or an
// offline render's thread) by one owner at a time, so it holds no lock, and no call allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/synth/command.h"
#include "engine/synth/presets.h"
#include "engine/synth/voice.h"

namespace native_engine::synth {

class Synth {
 public:
  static constexpr std::size_t VOICE_COUNT = 48;
  // The most synths render_add runs side by side at once.
  static constexpr std::size_t MAX_TOGETHER = 8;

  // Preset "keys", volume 0.8, no bend, pedal up, every voice idle.
  explicit Synth(float rate);

  // Pedal up, bend 0, every voice idle at once; preset, volume, rate and note counter stay.
  void reset();
  void set_rate(float rate);

  // Starts the note in a free voice, else steals one (same key, oldest released, oldest held, oldest).
  void note_on(std::uint8_t note, std::uint8_t velocity);
  // One MIDI message of two or three bytes; true exactly when it started a note.
  bool handle_midi(std::span<const std::uint8_t> message);
  void apply(const Command& command);

  // Overwrites the interleaved buffer with the next frames, the mono mix in every channel; a trailing
  // partial frame is filled too, and 0 channels count as 1.
  void render(std::span<float> buffer, std::size_t channels);

  // Adds the next left[i].size() frames of each synth's mono mix to its left[i] and right[i] (all of
  // one length), bit for bit what its render gives. Synths of one preset and rate run their voices
  // side by side in the same vector registers, so that several with a few voices each cost little
  // more than one.
  static void render_add(std::span<Synth* const> synths, std::span<const std::span<float>> left,
                         std::span<const std::span<float>> right);

  std::size_t active_voices() const;

  std::size_t preset() const { return preset_; }
  float volume() const { return volume_; }
  float bend() const { return bend_; }
  const std::array<Voice, VOICE_COUNT>& voices() const { return voices_; }

 private:
  std::size_t choose_voice(std::uint8_t note) const;
  void note_off(std::uint8_t note);
  void set_pedal(bool down);
  void set_bend(float cents);
  // The voice's oscillator increments for its key, the preset, the rate and the bend.
  void tune(Voice& voice, float bend_factor) const;
  // Renders the synths in chunks, those of one preset and rate together, handing each chunk of
  // synth i's output (from frame start) to out(i, start, chunk).
  template <class Out>
  static void render_chunks(std::span<Synth* const> synths, std::size_t frames, Out&& out);

  std::size_t preset_ = 0;
  std::uint64_t note_counter_ = 0;
  std::array<Voice, VOICE_COUNT> voices_{};
  float rate_;
  float volume_ = 0.8f;
  float bend_ = 0.0f;  // cents
  bool pedal_ = false;
};

}  // namespace native_engine::synth

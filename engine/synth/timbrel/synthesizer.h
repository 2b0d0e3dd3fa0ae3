#pragma once
// A 16-channel MIDI synthesizer over a shared SoundFont. After construction no operation
// allocates, frees, locks or blocks, so all of them may run on the audio thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/synth/timbrel/channel.h"
#include "engine/synth/timbrel/chorus.h"
#include "engine/synth/timbrel/error.h"
#include "engine/synth/timbrel/reverb.h"
#include "engine/synth/timbrel/soundfont.h"
#include "engine/synth/timbrel/voice_collection.h"

namespace timbrel {

struct SynthesizerConfig {
  std::int32_t sample_rate = 44100;
  std::size_t block_size = 64;
  std::size_t maximum_polyphony = 64;
  bool enable_reverb_and_chorus = true;
};

struct Effects {
  Effects(int sample_rate, std::size_t block_size);

  Reverb reverb;
  std::vector<float> reverb_input, reverb_output_left, reverb_output_right;
  Chorus chorus;
  std::vector<float> chorus_input_left, chorus_input_right, chorus_output_left, chorus_output_right;
};

class Synthesizer {
 public:
  static std::expected<std::unique_ptr<Synthesizer>, SynthesizerError> create(
      std::shared_ptr<const SoundFont> sound_font, const SynthesizerConfig& config);

  // Overwrites both buffers with the next samples. Unequal lengths are a caller's mistake: both
  // are left as they were and a static text says why, so the audio thread can refuse them without
  // allocating.
  std::expected<void, std::string_view> render(std::span<float> left, std::span<float> right);
  void note_on(int channel, int key, int velocity);
  void note_off(int channel, int key);
  void note_off_all(bool immediate);
  void note_off_all_channel(int channel, bool immediate);
  // command: the status byte with its low four bits zero.
  void process_midi_message(int channel, int command, int data1, int data2);
  void reset_all_controllers_channel(int channel);

  float master_volume() const { return master_volume_; }
  void set_master_volume(float value) { master_volume_ = value; }

  std::span<const Channel, 16> channels() const { return channels_; }
  const VoiceCollection& voices() const { return voices_; }
  std::size_t block_size() const { return block_size_; }
  int sample_rate() const { return sample_rate_; }
  // The preset a note on the channel would play now.
  const Preset& preset_for(int channel) const;

 private:
  Synthesizer(std::shared_ptr<const SoundFont> sound_font, const SynthesizerConfig& config);
  void render_block();
  std::optional<std::size_t> find_preset(std::int32_t id) const;

  std::shared_ptr<const SoundFont> sound_font_;
  std::array<Channel, 16> channels_;
  VoiceCollection voices_;
  std::vector<float> block_left_, block_right_;
  // Where the mix sends what a destination does not take: one per destination of a voice.
  std::array<std::vector<float>, 5> discard_;
  std::size_t block_read_;
  // Sorted by id; of equal ids the later preset in the bank is found.
  std::vector<std::pair<std::int32_t, std::size_t>> preset_lookup_;
  std::size_t default_preset_ = 0;
  std::size_t block_size_;
  std::size_t maximum_polyphony_;
  int sample_rate_;
  float inverse_block_size_;
  float master_volume_ = 0.5f;
  std::unique_ptr<Effects> effects_;
};

}  // namespace timbrel

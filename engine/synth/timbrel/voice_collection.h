#pragma once
// A fixed pool of voices; the active ones are packed at the front.

#include <cstddef>
#include <span>
#include <vector>

#include "engine/synth/timbrel/instrument.h"
#include "engine/synth/timbrel/voice.h"

namespace timbrel {

class VoiceCollection {
 public:
  VoiceCollection(std::size_t polyphony, std::size_t block_size, int sample_rate);

  // The voice to start for a region on a channel: the channel's voice of the same exclusive
  // class, a free voice, or the active voice with the lowest priority.
  Voice& request_new(const InstrumentRegion& region, int channel);
  std::span<Voice> get_active_voices() { return std::span(voices_).first(active_count_); }
  std::span<const Voice> get_active_voices() const { return std::span(voices_).first(active_count_); }
  // Processes every active voice, removing those that ended.
  void process(std::span<const std::int16_t> data, std::span<const Channel, 16> channels);
  void clear() { active_count_ = 0; }

 private:
  std::vector<Voice> voices_;
  std::size_t active_count_ = 0;
};

}  // namespace timbrel

#include "engine/synth/timbrel/voice_collection.h"

#include <utility>

#include "engine/synth/timbrel/generator_type.h"

namespace timbrel {

VoiceCollection::VoiceCollection(std::size_t polyphony, std::size_t block_size, int sample_rate) {
  voices_.reserve(polyphony);
  for (std::size_t i = 0; i < polyphony; ++i) voices_.emplace_back(block_size, sample_rate);
}

Voice& VoiceCollection::request_new(const InstrumentRegion& region, int channel) {
  int exclusive_class = region.values[generator_type::exclusive_class];
  if (exclusive_class != 0) {
    for (auto& voice : get_active_voices())
      if (voice.exclusive_class() == exclusive_class && voice.channel() == channel) return voice;
  }
  if (active_count_ < voices_.size()) return voices_[active_count_++];
  Voice* candidate = nullptr;
  float lowest = 0;
  for (auto& voice : get_active_voices()) {
    float priority = voice.priority();
    if (candidate == nullptr || priority < lowest ||
        (priority == lowest && voice.voice_length() > candidate->voice_length())) {
      candidate = &voice;
      lowest = priority;
    }
  }
  return *candidate;
}

void VoiceCollection::process(std::span<const std::int16_t> data, std::span<const Channel, 16> channels) {
  std::size_t i = 0;
  while (i < active_count_) {
    if (voices_[i].process(data, channels)) {
      ++i;
      continue;
    }
    --active_count_;
    if (i != active_count_) std::swap(voices_[i], voices_[active_count_]);
  }
}

}  // namespace timbrel

/*
 * Hands out voices from a pool built once, and runs the active ones each block. Active voices fill
 * the slots below active_count_, so starting a voice raises the count and ending one swaps it past
 * the end. Processing has two passes: the first renders and removes voices, the second filters the
 * survivors in groups.
 */
#include "engine/synth/timbrel/voice_collection.h"

#include <array>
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
  // The slot counts as active from here on, so the caller has to start() the voice before the next
  // process().
  if (active_count_ < voices_.size()) return voices_[active_count_++];
  Voice* candidate = nullptr;
  float lowest = 0;
  for (auto& voice : get_active_voices()) {
    float priority = voice.priority();
    // Equal priorities give up the longer-sounding voice: at 0.2 each, one with 1280 samples goes
    // before one with 640.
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
    if (voices_[i].process_unfiltered(data, channels)) {
      ++i;
      continue;
    }
    --active_count_;
    // The voice swapped in has not been processed yet, so i stays put. A swap, rather than an
    // overwrite, keeps the ended voice and its buffers in the pool.
    if (i != active_count_) std::swap(voices_[i], voices_[active_count_]);
  }
  // The filters last, four at a time: each is a chain of dependent steps, and four of them side
  // by side cost about what one alone does.
  std::array<BiQuadFilter*, 4> filters{};
  std::array<float*, 4> blocks{};
  std::size_t waiting = 0;
  std::size_t block_size = 0;
  for (auto& voice : get_active_voices()) {
    // Voices with an inactive filter are handled alone, so they take no place in a group of four.
    if (!voice.filter().active()) {
      voice.filter_block();
      continue;
    }
    block_size = voice.block().size();
    // These pointers hold because no voice changes slot after the first pass.
    filters[waiting] = &voice.filter();
    blocks[waiting] = voice.block().data();
    if (++waiting == filters.size()) {
      BiQuadFilter::process_side_by_side(filters, blocks, block_size);
      waiting = 0;
    }
  }
  // Filters the one to three voices left over, such as the last two of six; the spans are empty
  // when none wait.
  BiQuadFilter::process_side_by_side(std::span(filters).first(waiting), std::span(blocks).first(waiting), block_size);
}

}  // namespace timbrel

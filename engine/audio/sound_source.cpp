/*
 * Keeps the font and the sample rate under one mutex, so get() copies both as they stood together,
 * although the two setters lock separately.
 */
#include "engine/audio/sound_source.h"

#include <utility>

namespace native_engine::audio {

SoundSource::Values SoundSource::get() const {
  const std::scoped_lock lock(mutex_);
  return values_;
}

void SoundSource::set_font(synth::SharedSoundFont font) {
  const std::scoped_lock lock(mutex_);
  values_.font = std::move(font);
}

void SoundSource::set_sample_rate(std::uint32_t sample_rate) {
  const std::scoped_lock lock(mutex_);
  values_.sample_rate = sample_rate;
}

}  // namespace native_engine::audio

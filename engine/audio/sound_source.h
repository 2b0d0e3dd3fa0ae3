#pragma once
// The current SoundFont and output rate, read off the audio thread by project builds and jobs.

#include <cstdint>
#include <mutex>

#include "engine/synth/sound_font.h"

namespace native_engine::audio {

class SoundSource {
 public:
  struct Values {
    synth::SharedSoundFont font;
    std::uint32_t sample_rate = 48000;
  };

  Values get() const;
  void set_font(synth::SharedSoundFont font);
  void set_sample_rate(std::uint32_t sample_rate);

 private:
  mutable std::mutex mutex_;
  Values values_;
};

}  // namespace native_engine::audio

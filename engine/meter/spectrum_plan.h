#pragma once
// The meter's spectrum: a Hann-windowed real transform of a block of mono samples, read as
// log-spaced bands. The transform is planned once per length, off the audio thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/dsp/fftw.h"

namespace native_engine::meter {

class SpectrumPlan {
 public:
  // Allocates and plans: never on the audio thread.
  explicit SpectrumPlan(std::size_t length);

  std::size_t length() const { return window_.size(); }

  // Each band shows its strongest bin as a level from -90 dBFS (0) to 0 dBFS (1) for a sine.
  // `samples` holds length() samples. Not for two threads at once: the plan's buffers are shared.
  std::vector<float> bands(std::span<const float> samples, std::uint32_t sample_rate, std::size_t band_count);

 private:
  std::vector<float> window_;
  dsp::Floats input_;
  dsp::Floats output_;  // interleaved complex bins 0 to length / 2
  dsp::Plan plan_;
};

// The bands of one block, with a plan made for its length.
std::vector<float> spectrum(std::span<const float> samples, std::uint32_t sample_rate,
                            std::size_t band_count);

}  // namespace native_engine::meter

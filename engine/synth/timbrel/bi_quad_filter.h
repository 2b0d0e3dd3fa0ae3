#pragma once
// The voice's resonant low-pass filter.

#include <cstddef>
#include <limits>
#include <span>

namespace timbrel {

class BiQuadFilter {
 public:
  explicit BiQuadFilter(int sample_rate) : sample_rate_(sample_rate) {}

  void clear_buffer() { x1_ = x2_ = y1_ = y2_ = 0; }
  // Switches the filter off at or above 0.499 of the sample rate; the state is kept.
  void set_low_pass_filter(float cutoff, float resonance);
  void process(std::span<float> block);
  bool active() const { return active_; }

  // Runs up to four active filters over their own blocks of n samples side by side, each lane
  // doing exactly the arithmetic of process(): the same samples come out, four chains at once.
  static void process_side_by_side(std::span<BiQuadFilter* const> filters, std::span<float* const> blocks,
                                   std::size_t n);

 private:
  int sample_rate_;
  bool active_ = false;
  float a0_ = 0, a1_ = 0, a2_ = 0, a3_ = 0, a4_ = 0;
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
  // The settings the coefficients were made for.
  float tuned_cutoff_ = std::numeric_limits<float>::quiet_NaN();
  float tuned_resonance_ = std::numeric_limits<float>::quiet_NaN();
};

}  // namespace timbrel

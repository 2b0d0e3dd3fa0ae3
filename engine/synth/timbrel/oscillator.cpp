#include "engine/synth/timbrel/oscillator.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace timbrel {

namespace {

constexpr int fraction_bits = 24;
constexpr std::int64_t fraction_mask = (std::int64_t{1} << fraction_bits) - 1;

float interpolate(std::int64_t a, std::int64_t b, std::int64_t position) {
  auto fixed = (a << fraction_bits) + (b - a) * (position & fraction_mask);
  return static_cast<float>(static_cast<double>(fixed) * (1.0 / 549755813888.0));  // 2^-39
}

}  // namespace

void Oscillator::start(const Settings& s, std::size_t wave_size) {
  start_ = s.start;
  end_ = s.end;
  loop_start_ = s.loop_start;
  loop_end_ = s.loop_end;
  root_key_ = s.root_key;
  tune_ = s.tune;
  pitch_change_per_key_ = s.pitch_change_per_key;
  sample_rate_ratio_ = static_cast<float>(s.sample_rate) / static_cast<float>(synthesizer_sample_rate_);
  loop_mode_ = s.loop_mode;
  looping_ = loop_mode_ != LoopMode::NoLoop && loop_end_ > loop_start_;
  // The bank's sanity check keeps start < end < size and loop end < size; a loop start beyond the
  // loop end or the data would let reads escape, so such a loop is not used.
  if (looping_ && (loop_start_ < 0 || loop_end_ < 1 || static_cast<std::size_t>(loop_end_) >= wave_size))
    looping_ = false;
  position_ = static_cast<std::int64_t>(start_) << fraction_bits;
}

bool Oscillator::process(std::span<const std::int16_t> x, std::span<float> block, float pitch) {
  float ratio = std::exp2(((pitch - static_cast<float>(root_key_)) * pitch_change_per_key_ + tune_) / 12.0f) *
                sample_rate_ratio_;
  auto step = harmalux::saturating_cast<std::int64_t>(static_cast<double>(ratio) * 16777216.0);
  // Positions stay far below the largest value: a step beyond a whole bank per sample is no pitch.
  step = std::clamp<std::int64_t>(step, 0, std::int64_t{1} << 52);
  if (looping_) {
    const std::int64_t loop_end = static_cast<std::int64_t>(loop_end_) << fraction_bits;
    const std::int64_t loop_length = static_cast<std::int64_t>(loop_end_ - loop_start_) << fraction_bits;
    const std::int32_t length = loop_end_ - loop_start_;
    auto position = position_;
    for (auto& out : block) {
      if (position >= loop_end) {
        position -= loop_length;
        // A step longer than the loop would drift past it; fold the position back into the loop.
        if (position >= loop_end) position = loop_end - loop_length + (position - loop_end) % loop_length;
      }
      auto i = static_cast<std::int32_t>(position >> fraction_bits);
      auto j = i + 1;
      if (j >= loop_end_) j -= length;
      out = interpolate(x[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(j)], position);
      position += step;
    }
    position_ = position;
    return true;
  }
  auto position = position_;
  for (std::size_t t = 0; t < block.size(); ++t) {
    auto i = position >> fraction_bits;
    if (i >= end_) {
      position_ = position;
      if (t == 0) return false;
      std::fill(block.begin() + static_cast<std::ptrdiff_t>(t), block.end(), 0.0f);
      return true;
    }
    block[t] = interpolate(x[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i + 1)], position);
    position += step;
  }
  position_ = position;
  return true;
}

void Oscillator::release() {
  if (loop_mode_ == LoopMode::LoopUntilNoteOff) looping_ = false;
}

}  // namespace timbrel

#include "engine/synth/timbrel/oscillator.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
  stepped_pitch_ = std::numeric_limits<float>::quiet_NaN();
}

bool Oscillator::process(std::span<const std::int16_t> x, std::span<float> block, float pitch) {
  // The pitch moves only with modulation: a held note keeps its step from block to block.
  if (pitch != stepped_pitch_) {
    stepped_pitch_ = pitch;
    float ratio = std::exp2(((pitch - static_cast<float>(root_key_)) * pitch_change_per_key_ + tune_) / 12.0f) *
                  sample_rate_ratio_;
    step_ = harmalux::saturating_cast<std::int64_t>(static_cast<double>(ratio) * 16777216.0);
    // Positions stay far below the largest value: a step beyond a whole bank per sample is no pitch.
    step_ = std::clamp<std::int64_t>(step_, 0, std::int64_t{1} << 52);
  }
  const std::int64_t step = step_;
  const std::size_t n = block.size();
  // The samples, from t on, whose read position stays below limit: those run without checks.
  const auto run_below = [&](std::int64_t position, std::int64_t limit, std::size_t t) {
    if (position >= limit) return std::size_t{0};
    if (step == 0) return n - t;
    return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - t), (limit - position + step - 1) / step));
  };
  const auto interpolate_run = [&](std::int64_t& position, std::size_t t, std::size_t count) {
    for (std::size_t k = t; k < t + count; ++k) {
      auto i = static_cast<std::size_t>(position >> fraction_bits);
      block[k] = interpolate(x[i], x[i + 1], position);
      position += step;
    }
  };
  if (looping_) {
    const std::int64_t loop_end = static_cast<std::int64_t>(loop_end_) << fraction_bits;
    const std::int64_t loop_length = static_cast<std::int64_t>(loop_end_ - loop_start_) << fraction_bits;
    // Below this position the sample after the read one is still inside the loop.
    const std::int64_t unwrapped = loop_end - (std::int64_t{1} << fraction_bits);
    const std::int32_t length = loop_end_ - loop_start_;
    auto position = position_;
    for (std::size_t t = 0; t < n;) {
      if (position >= loop_end) {
        position -= loop_length;
        // A step longer than the loop would drift past it; fold the position back into the loop.
        if (position >= loop_end) position = loop_end - loop_length + (position - loop_end) % loop_length;
      }
      if (const std::size_t run = run_below(position, unwrapped, t); run > 0) {
        interpolate_run(position, t, run);
        t += run;
        continue;
      }
      auto i = static_cast<std::int32_t>(position >> fraction_bits);
      auto j = i + 1;
      if (j >= loop_end_) j -= length;
      block[t++] = interpolate(x[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(j)], position);
      position += step;
    }
    position_ = position;
    return true;
  }
  auto position = position_;
  const std::int64_t end = static_cast<std::int64_t>(end_) * (std::int64_t{1} << fraction_bits);
  const std::size_t run = run_below(position, end, 0);
  interpolate_run(position, 0, run);
  if (run < n) {
    // The sample ends inside this block (or had ended before it).
    position_ = position;
    if (run == 0) return false;
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(run), block.end(), 0.0f);
    return true;
  }
  position_ = position;
  return true;
}

void Oscillator::release() {
  if (loop_mode_ == LoopMode::LoopUntilNoteOff) looping_ = false;
}

}  // namespace timbrel

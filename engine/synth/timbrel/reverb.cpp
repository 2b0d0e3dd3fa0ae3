/*
 * Turns a mono input into stereo reverb. On each side the combs run in parallel and add into the
 * output, then the all-passes rework that sum one after another in place. The two sides differ
 * only in their delay lengths, which are fixed at construction from the sample rate. Delay lines
 * and filter states carry over between calls, so consecutive blocks form one continuous signal.
 */
#include "engine/synth/timbrel/reverb.h"

#include <algorithm>
#include <cmath>

namespace timbrel {

namespace {

// Delay lengths in samples at 44100 Hz.
constexpr std::array<int, 8> comb_tunings{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<int, 4> all_pass_tunings{556, 441, 341, 225};
// Added to each right-hand length before scaling, so the two sides do not echo in step.
constexpr int stereo_spread = 23;

// Cuts tiny values to zero, so a fading tail does not linger in denormal numbers, which are slow
// on many processors.
float flushed(float v) { return std::fabs(v) < 1e-6f ? 0.0f : v; }

// Keeps the delay time the same at other rates: 1116 at 48000 Hz becomes 1214.7, rounded to 1215.
std::size_t scaled(int tuning, int sample_rate) {
  return static_cast<std::size_t>(std::round(static_cast<double>(tuning) * sample_rate / 44100.0));
}

}  // namespace

void CombFilter::process(std::span<const float> input, std::span<float> output) {
  process_all(std::span(this, 1), input, output);
}

// N combs over n samples, none of which reaches the end of any comb's buffer; their states in
// locals, so that the N chains overlap.
template <std::size_t N>
void CombFilter::process_group(CombFilter* combs, const float* input, float* output, std::size_t n) {
  std::array<float*, N> line;
  std::array<float, N> store, feedback, damp1, damp2;
  for (std::size_t c = 0; c < N; ++c) {
    line[c] = combs[c].buffer_.data() + combs[c].position_;
    store[c] = combs[c].filter_store_;
    feedback[c] = combs[c].feedback_;
    damp1[c] = combs[c].damp1_;
    damp2[c] = combs[c].damp2_;
  }
  for (std::size_t t = 0; t < n; ++t) {
    // Starts from what is already in the output, which lets one group add to the sum of the group
    // before.
    float sum = output[t];
    for (std::size_t c = 0; c < N; ++c) {
      float out = flushed(line[c][t]);
      // A one-pole low-pass in the feedback path: the higher damp1, the faster high frequencies
      // die away.
      store[c] = flushed(out * damp2[c] + store[c] * damp1[c]);
      // The slot was read above before being overwritten, so this value comes back one buffer
      // length later.
      line[c][t] = input[t] + store[c] * feedback[c];
      sum += out;
    }
    output[t] = sum;
  }
  for (std::size_t c = 0; c < N; ++c) {
    combs[c].filter_store_ = store[c];
    combs[c].position_ += n;
    // A run stops at the buffer's end at the latest, so testing for equality is enough.
    if (combs[c].position_ == combs[c].buffer_.size()) combs[c].position_ = 0;
  }
}

void CombFilter::process_all(std::span<CombFilter> combs, std::span<const float> input, std::span<float> output) {
  const std::size_t n = std::min(input.size(), output.size());
  for (std::size_t t = 0; t < n;) {
    // Up to the next wrap of any buffer. Adding comb after comb in groups keeps each sample's sum
    // in the combs' order.
    std::size_t run = n - t;
    // Positions stay below their buffer sizes, so with non-empty buffers each run has at least one
    // sample and the loop advances.
    for (const auto& comb : combs) run = std::min(run, comb.buffer_.size() - comb.position_);
    std::size_t c = 0;
    // Every group reads the input again after earlier groups wrote the output, so the two must not
    // overlap. Eight combs make two groups of four; any remainder goes singly.
    for (; c + 4 <= combs.size(); c += 4) process_group<4>(&combs[c], input.data() + t, output.data() + t, run);
    for (; c < combs.size(); ++c) process_group<1>(&combs[c], input.data() + t, output.data() + t, run);
    t += run;
  }
}

void AllPassFilter::process(std::span<float> block) {
  for (std::size_t t = 0; t < block.size();) {
    // Up to the buffer's end: no sample of the run reads what another writes, so the run vectorises.
    const std::size_t run = std::min(block.size() - t, buffer_.size() - position_);
    float* __restrict line = buffer_.data() + position_;
    float* __restrict samples = block.data() + t;
    const float feedback = feedback_;
    for (std::size_t k = 0; k < run; ++k) {
      // With an empty line, an impulse of 1 comes out as -1 at once and stores 1; one buffer
      // length later it yields 1 and stores 0.5, then 0.5, and so on.
      float x = samples[k];
      float b = flushed(line[k]);
      samples[k] = b - x;
      line[k] = x + b * feedback;
    }
    position_ += run;
    if (position_ == buffer_.size()) position_ = 0;
    t += run;
  }
}

Reverb::Reverb(int sample_rate) {
  for (int tuning : comb_tunings) {
    combs_left_.emplace_back(scaled(tuning, sample_rate));
    combs_right_.emplace_back(scaled(tuning + stereo_spread, sample_rate));
  }
  for (int tuning : all_pass_tunings) {
    all_passes_left_.emplace_back(scaled(tuning, sample_rate));
    all_passes_right_.emplace_back(scaled(tuning + stereo_spread, sample_rate));
  }
  for (auto* side : {&combs_left_, &combs_right_})
    for (auto& comb : *side) {
      comb.set_feedback(room_size1_);
      comb.set_damp(damp1_);
    }
}

void Reverb::process(std::span<const float> input, std::span<float> left, std::span<float> right) {
  // The combs add to the output, so it has to start at zero.
  std::fill(left.begin(), left.end(), 0.0f);
  std::fill(right.begin(), right.end(), 0.0f);
  CombFilter::process_all(combs_left_, input, left);
  for (auto& all_pass : all_passes_left_) all_pass.process(left);
  CombFilter::process_all(combs_right_, input, right);
  for (auto& all_pass : all_passes_right_) all_pass.process(right);
  // With wet1 at 1 and wet2 at 0 the mix would change nothing, so it is skipped.
  if (wet2_ > 0.001f || 1.0f - wet1_ > 0.001f) {
    auto n = std::min(left.size(), right.size());
    for (std::size_t t = 0; t < n; ++t) {
      // Both samples are copied first, since the right output still needs the old left one.
      float l = left[t], r = right[t];
      left[t] = l * wet1_ + r * wet2_;
      right[t] = r * wet1_ + l * wet2_;
    }
  }
}

}  // namespace timbrel

/*
 * Gathers captured samples into one buffer and works out the project time of its first frame.
 * drain is called repeatedly to empty both rings, anchoring the take at the first mark the clock
 * can place. finish then consumes the writer, cutting whatever lies before time 0.
 */
#include "engine/input/take.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "base/numeric.h"

namespace native_engine::input {
namespace {

void discard(harmalux::RingConsumer<float>& samples, std::size_t count) {
  std::array<float, 1024> sink;
  while (count > 0) {
    const std::size_t taken = samples.pop_slice(std::span(sink).first(std::min(count, sink.size())));
    if (taken == 0) return;
    count -= taken;
  }
}

}  // namespace

void CaptureEnds::clear() {
  while (marks.try_pop()) {
  }
  // The size is read once, so samples arriving during the call may stay in the ring.
  discard(samples, samples.size());
}

TakeWriter::TakeWriter(std::string lane, std::uint32_t sample_rate, bool free,
                       std::uint64_t max_frames)
    : start_(free ? std::optional<double>(0.0) : std::nullopt),
      lane_(std::move(lane)),
      sample_rate_(sample_rate),
      free_(free),
      max_samples_(2 * max_frames) {
  // Room for 60 seconds of stereo, which spares reallocations while draining.
  samples_.reserve(static_cast<std::size_t>(sample_rate) * 120);
}

void TakeWriter::drain(CaptureEnds& ends, const HeardClock& clock) {
  while (const auto mark = ends.marks.try_pop()) {
    // Marks are still popped once the start is known, so their ring does not fill up.
    if (start_ || free_) continue;
    // A mark at frame 4800, heard at 2.0 s with a 48000 Hz rate, puts the start at 1.9 s. While
    // the clock gives no time, the next mark is tried.
    if (const auto heard = clock.project_time_at(mark->at))
      start_ = *heard - static_cast<double>(mark->frames) / static_cast<double>(sample_rate_);
  }
  const std::size_t pending = ends.samples.size();
  const std::size_t room = samples_.size() < max_samples_
                               ? static_cast<std::size_t>(max_samples_ - samples_.size())
                               : 0;
  const std::size_t kept = std::min(pending, room);
  const std::size_t at = samples_.size();
  samples_.resize(at + kept);
  // Shrinks back to what the ring really delivered.
  samples_.resize(at + ends.samples.pop_slice(std::span(samples_).subspan(at)));
  // Samples beyond the limit are read out and dropped to keep the ring free.
  discard(ends.samples, pending - kept);
}

std::optional<Take> TakeWriter::finish() && {
  if (!start_) return std::nullopt;
  double start = *start_;
  std::vector<float> samples = std::move(samples_);
  samples.resize(samples.size() / 2 * 2);  // a frame cut by the last drain is not kept
  // A start of -0.5 s at 48000 Hz removes 24000 frames, or 48000 samples; the cut is capped at the
  // take's length.
  if (start < 0.0) {
    const auto frames =
        harmalux::saturating_cast<std::uint64_t>(std::round(static_cast<double>(sample_rate_) * -start));
    const std::size_t dropped =
        2 * static_cast<std::size_t>(std::min<std::uint64_t>(frames, samples.size() / 2));
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(dropped));
    start = 0.0;
  }
  if (samples.empty()) return std::nullopt;
  return Take{std::move(lane_), std::move(samples), start, sample_rate_};
}

}  // namespace native_engine::input

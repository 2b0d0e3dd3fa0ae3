#pragma once
// A recording in progress: drains the captured input and anchors it where the performer heard it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/spsc_ring.h"
#include "engine/input/heard_clock.h"
#include "engine/input/wav_writer.h"

namespace native_engine::input {

struct CaptureMark {
  std::uint64_t frames = 0;  // index of the buffer's first frame within the recording
  harmalux::Instant at;      // when that frame was captured
};

// The reading ends of the capture rings; one consumer at a time.
struct CaptureEnds {
  harmalux::RingConsumer<float> samples;
  harmalux::RingConsumer<CaptureMark> marks;

  void clear();
};

struct Take {
  std::string lane;
  std::vector<float> samples;  // interleaved stereo
  double start = 0.0;          // project seconds, never negative
  std::uint32_t sample_rate = 0;
};

class TakeWriter {
 public:
  // A free take is not tied to the transport and starts at 0 at once. Past `max_frames` the take
  // keeps nothing more, so that it always fits a WAV file.
  TakeWriter(std::string lane, std::uint32_t sample_rate, bool free,
             std::uint64_t max_frames = wav_24_max_frames);

  const std::string& lane() const { return lane_; }
  void drain(CaptureEnds& ends, const HeardClock& clock);
  // None when the take never anchored or nothing remains after trimming what preceded time 0.
  std::optional<Take> finish() &&;

 private:
  std::optional<double> start_;
  std::string lane_;
  std::vector<float> samples_;
  std::uint32_t sample_rate_;
  bool free_;
  std::uint64_t max_samples_;
};

}  // namespace native_engine::input

#pragma once
// Turns an engine that renders fixed blocks into a source of any number of samples: a device may ask
// for one frame or for its whole buffer. What a block leaves over waits in a preallocated lock-free
// FIFO for the next request. Real-time: fill() never allocates, locks or waits.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/spsc_ring.h"
#include "platform/audio/audio_device.h"

namespace native_engine::platform {

class BlockFeeder {
 public:
  BlockFeeder(const StreamSpec& spec, OutputDataCallback render);

  // Fills `out` (interleaved) in order from rendered blocks. `now` is the callback instant and
  // `ahead` how long until out's first frame is heard; each block's playback instant follows.
  void fill(std::span<float> out, Instant now, std::chrono::nanoseconds ahead);

  // Samples rendered but not handed out yet.
  std::size_t pending() const { return fifo_out_.size(); }

 private:
  std::chrono::nanoseconds frames_to_time(std::size_t frames) const;

  StreamSpec spec_;
  OutputDataCallback render_;
  std::vector<float> block_;
  harmalux::RingProducer<float> fifo_in_;
  harmalux::RingConsumer<float> fifo_out_;
};

}  // namespace native_engine::platform

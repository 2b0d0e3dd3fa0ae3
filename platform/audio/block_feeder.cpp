/*
 * Serves requests of any length from a callback that renders whole blocks. fill() drains the FIFO
 * and renders again only once it is empty, so a FIFO of one block has room for the next.
 */
#include "platform/audio/block_feeder.h"

#include <algorithm>
#include <utility>

namespace native_engine::platform {

BlockFeeder::BlockFeeder(const StreamSpec& spec, OutputDataCallback render)
    : spec_(spec), render_(std::move(render)) {
  // Zero frames or channels count as 1: an empty block would leave fill() looping without
  // progress.
  const std::size_t samples =
      static_cast<std::size_t>(std::max<std::uint32_t>(spec.frames, 1)) * std::max<std::uint16_t>(spec.channels, 1);
  block_.assign(samples, 0.0f);
  auto ends = harmalux::make_spsc_ring<float>(samples);
  fifo_in_ = std::move(ends.producer);
  fifo_out_ = std::move(ends.consumer);
}

std::chrono::nanoseconds BlockFeeder::frames_to_time(std::size_t frames) const {
  if (spec_.sample_rate == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / spec_.sample_rate));
}

void BlockFeeder::fill(std::span<float> out, Instant now, std::chrono::nanoseconds ahead) {
  const std::size_t channels = std::max<std::uint16_t>(spec_.channels, 1);
  std::size_t done = 0;
  while (done < out.size()) {
    if (fifo_out_.empty()) {
      // The FIFO holds exactly one block, so a new one starts right where `out` stands now.
      std::ranges::fill(block_, 0.0f);
      // With two channels at 48000 Hz, a block that starts 480 samples into `out` is 240 frames in
      // and plays 5 ms after `ahead`.
      render_(block_, OutputTimestamps{now, now + ahead + frames_to_time(done / channels)});
      fifo_in_.push_slice(block_);
    }
    done += fifo_out_.pop_slice(out.subspan(done));
  }
}

}  // namespace native_engine::platform

/*
 * Trims the monitor backlog, then plays from what remains.
 */
#include "engine/input/pull_monitor.h"

#include <algorithm>

namespace native_engine::input {

void pull_monitor(harmalux::RingConsumer<float>& monitor, std::span<float> block) {
  const std::size_t available = monitor.size();
  const std::size_t keep = std::max<std::size_t>(block.size() / 2, 1024);
  // With a 512-frame block and 3000 frames waiting, 1976 are dropped and 1024 kept, of which this
  // call plays 512. Whole frames are dropped, so left and right stay in place.
  if (available / 2 > keep) {
    // The block doubles as the bin for the discarded samples.
    std::size_t discard = (available / 2 - keep) * 2;
    while (discard > 0 && !block.empty()) {
      const std::size_t popped = monitor.pop_slice(block.first(std::min(discard, block.size())));
      if (popped == 0) break;
      discard -= popped;
    }
  }
  const std::size_t filled = monitor.pop_slice(block);
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(filled), block.end(), 0.0f);
}

}  // namespace native_engine::input

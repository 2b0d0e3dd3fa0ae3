#pragma once
// The output callback's side of the monitored input.

#include <span>

#include "base/spsc_ring.h"

namespace native_engine::input {

// Fills block (interleaved stereo) from the monitor ring, first dropping the backlog beyond
// max(block frames, 1024) frames so monitoring never lags further; the rest after an empty ring is 0.
// Real-time: no allocation, no lock.
void pull_monitor(harmalux::RingConsumer<float>& monitor, std::span<float> block);

}  // namespace native_engine::input

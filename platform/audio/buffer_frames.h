#pragma once
// The buffer size a stream is built with: the request, clamped into the device's range when it has one.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/audio/audio_device.h"

namespace native_engine::platform {

// An inverted range yields its minimum rather than undefined behaviour.
constexpr std::uint32_t buffer_frames(std::uint32_t requested, const std::optional<BufferRange>& range) {
  if (!range) return requested;
  return std::max(range->min, std::min(requested, range->max));
}

}  // namespace native_engine::platform

#pragma once
// The output status the audio-host thread publishes after every successful opening of the output.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_device.h"

namespace native_engine::audio {

struct EngineInfo {
  std::string device;                 // display name of the open output
  std::vector<std::string> outputs;   // every output seen when it was opened
  std::string driver;
  std::optional<platform::BufferRange> buffer_range;  // when the device reports one
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;
};

// Shared by reference count with the server; held only briefly, to read or replace it whole.
struct LockedEngineInfo {
  EngineInfo read() const {
    const std::scoped_lock lock(mutex);
    return info;
  }

  mutable std::mutex mutex;
  EngineInfo info;
};

// Whether the output follows the system's default device; the status window's device list reads it.
inline std::atomic<bool> FOLLOWS_DEFAULT_OUTPUT{true};

}  // namespace native_engine::audio

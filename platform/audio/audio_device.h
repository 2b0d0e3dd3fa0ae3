#pragma once
// The audio device layer the engine sees: a host with its devices, their default configurations, and
// output and input streams driven by callbacks. Two implementations: PulseAudio (pulse_host.h) and a
// clocked fake for deterministic tests (fake_host.h).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"

namespace native_engine::platform {

using harmalux::Instant;

// One endpoint. On PulseAudio an output is a sink and an input a source (sink monitors included).
struct AudioDevice {
  std::string name;  // display name: what users see and what requests compare
  std::string id;    // the server's stable name, e.g. "test_out_a" or "test_out_a.monitor"
  bool output = false;
  bool input = false;

  bool operator==(const AudioDevice&) const = default;
};

struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// A device's current format.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<BufferRange> buffer_range;  // none: the device does not say
};

// What a stream is built with; samples are always interleaved 32-bit floats.
struct StreamSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;  // the engine's fixed block
};

struct OutputTimestamps {
  Instant callback;  // when the block was asked for
  Instant playback;  // when its first frame will be heard
};

struct InputTimestamps {
  Instant callback;  // when the buffer was handed over
  Instant capture;   // when its first frame was captured
};

// Real-time: called with exactly spec.frames frames to fill; must not allocate, lock or wait.
using OutputDataCallback = std::move_only_function<void(std::span<float>, const OutputTimestamps&)>;
// Real-time: called with whole frames, at most spec.frames of them at a time.
using InputDataCallback = std::move_only_function<void(std::span<const float>, const InputTimestamps&)>;
// Called once when a running stream fails, with the device layer's text (e.g. "Entity killed").
using StreamErrorCallback = std::move_only_function<void(const std::string&)>;

// What the server granted for a stream, in frames.
struct GrantedBuffer {
  std::uint32_t target_frames = 0;   // the whole buffer the server keeps filled
  std::uint32_t request_frames = 0;  // the least it asks for (or hands over) at a time
};

// A built stream. It calls back only after start(); destroying it stops it, and once the destructor
// returns no callback runs and the callbacks are gone.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
  virtual GrantedBuffer granted() const = 0;
};

// Counters bumped on every change the host observes; a reader compares them with earlier readings.
struct DeviceChanges {
  std::uint64_t default_output = 0;
  std::uint64_t default_input = 0;
  std::uint64_t devices = 0;  // a device appeared or disappeared

  bool operator==(const DeviceChanges&) const = default;
};

// Safe to call from any thread except from inside a stream callback.
class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // The driver text shown beside the device, e.g. "PulseAudio".
  virtual std::string driver() const = 0;
  // Outputs first, then inputs, each in the server's order.
  virtual std::expected<std::vector<AudioDevice>, std::string> devices() = 0;
  virtual std::optional<AudioDevice> default_output() = 0;
  virtual std::optional<AudioDevice> default_input() = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config(const AudioDevice& device) = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config(const AudioDevice& device) = 0;

  // A device pins the stream to it (its loss is reported); none follows the system default.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> open_output(
      const std::optional<AudioDevice>& device, const StreamSpec& spec, OutputDataCallback data,
      StreamErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> open_input(
      const std::optional<AudioDevice>& device, const StreamSpec& spec, InputDataCallback data,
      StreamErrorCallback error) = 0;

  virtual DeviceChanges changes() const = 0;
};

}  // namespace native_engine::platform

#pragma once
// A clocked fake device layer for deterministic tests: nothing runs by itself. The test adds
// devices, advances time block by block (each started stream gets one callback per block), and
// scripts stalls, losses, sample-rate changes, default changes and devices that come and go.
// advance() allocates nothing, so real-time code driven by it can be checked for allocations.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_device.h"

namespace native_engine::platform {

struct FakeDevice {
  AudioDevice device;
  StreamConfig config{2, 48000, std::nullopt};
  std::string config_error;  // when set, reading the default configuration fails with it
  std::string open_error;    // when set, building a stream on the device fails with it
  std::string start_error;   // when set, starting such a stream fails with it
};

// A stream as the test sees it.
struct FakeStreamInfo {
  bool output = false;
  std::optional<std::string> device_id;  // none: follows the default
  StreamSpec spec;
  bool started = false;
  bool failed = false;
  std::uint64_t callbacks = 0;
  std::vector<float> last_block;  // what the last output callback wrote
};

class FakeAudioHost final : public AudioHost {
 public:
  explicit FakeAudioHost(Instant origin = harmalux::MonoClock::now());
  ~FakeAudioHost() override;

  // Scripting. A device with an id already known replaces it.
  void add_device(FakeDevice device);
  // Streams pinned to the device fail with "Entity killed"; a removed default passes to the first
  // remaining device of its direction (streams following it stay).
  void remove_device(const std::string& id);
  void set_default_output(const std::string& id);
  void set_default_input(const std::string& id);
  void set_sample_rate(const std::string& id, std::uint32_t rate);
  // When set, listing the devices fails with this text.
  void set_list_error(std::string text);
  // Every running stream fails with the text, once, and stops calling back.
  void kill_streams(const std::string& text = "Connection terminated");
  // A stalled layer lets time pass without calling any stream back.
  void set_stalled(bool stalled);
  // Playback = callback + output latency; capture = callback − input latency.
  void set_latencies(std::chrono::nanoseconds output, std::chrono::nanoseconds input);
  // Interleaved samples every input stream plays in a loop; silence when empty.
  void set_input_signal(std::vector<float> samples);
  // An input stream delivers its first block as it starts, as many devices do, so that what the
  // opening measures never depends on another thread being scheduled in time.
  void set_capture_on_start(bool on);

  // Each step calls every started stream once with its own block and then moves the clock on by
  // the longest block among the open streams.
  void advance(std::size_t blocks);
  Instant now() const;
  std::vector<FakeStreamInfo> streams() const;

  // The device layer.
  std::string driver() const override;
  std::expected<std::vector<AudioDevice>, std::string> devices() override;
  std::optional<AudioDevice> default_output() override;
  std::optional<AudioDevice> default_input() override;
  std::expected<StreamConfig, std::string> default_output_config(const AudioDevice& device) override;
  std::expected<StreamConfig, std::string> default_input_config(const AudioDevice& device) override;
  std::expected<std::unique_ptr<AudioStream>, std::string> open_output(const std::optional<AudioDevice>& device,
                                                                       const StreamSpec& spec,
                                                                       OutputDataCallback data,
                                                                       StreamErrorCallback error) override;
  std::expected<std::unique_ptr<AudioStream>, std::string> open_input(const std::optional<AudioDevice>& device,
                                                                      const StreamSpec& spec,
                                                                      InputDataCallback data,
                                                                      StreamErrorCallback error) override;
  DeviceChanges changes() const override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace native_engine::platform

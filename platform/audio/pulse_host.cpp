/*
 * Answers device questions and opens streams over one shared PulseAudio connection, made on
 * demand. Calls that need the server go through connected(), which hands out the live connection
 * or makes a fresh one; lists, defaults and configurations are then queried anew each time, with
 * nothing cached. Opening a stream passes the connection on to it. The change counters live in a
 * state object given to each connection, so they carry on across reconnects.
 */
#include "platform/audio/pulse_host.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/audio/pulse_connection.h"
#include "platform/audio/pulse_streams.h"

namespace native_engine::platform {

namespace {

class PulseHost final : public AudioHost {
 public:
  std::string driver() const override { return "PulseAudio"; }

  std::expected<std::vector<AudioDevice>, std::string> devices() override {
    auto endpoints = all_endpoints();
    if (!endpoints) return std::unexpected(endpoints.error());
    std::vector<AudioDevice> found;
    found.reserve(endpoints->size());
    for (auto& endpoint : *endpoints) found.push_back(std::move(endpoint.device));
    return found;
  }

  std::optional<AudioDevice> default_output() override { return default_device(true); }
  std::optional<AudioDevice> default_input() override { return default_device(false); }

  std::expected<StreamConfig, std::string> default_output_config(const AudioDevice& device) override {
    return config_of(device, true);
  }
  std::expected<StreamConfig, std::string> default_input_config(const AudioDevice& device) override {
    return config_of(device, false);
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> open_output(const std::optional<AudioDevice>& device,
                                                                       const StreamSpec& spec,
                                                                       OutputDataCallback data,
                                                                       StreamErrorCallback error) override {
    auto connection = connected();
    if (!connection) return std::unexpected(connection.error());
    return open_pulse_output(std::move(*connection), device, spec, std::move(data), std::move(error));
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> open_input(const std::optional<AudioDevice>& device,
                                                                      const StreamSpec& spec,
                                                                      InputDataCallback data,
                                                                      StreamErrorCallback error) override {
    auto connection = connected();
    if (!connection) return std::unexpected(connection.error());
    return open_pulse_input(std::move(*connection), device, spec, std::move(data), std::move(error));
  }

  DeviceChanges changes() const override {
    // Three independent reads without a lock or a server call. The counters stay at 0 while no
    // connection has been made, so a caller learns of a change by comparing with an earlier
    // reading.
    return {changes_->default_output.load(std::memory_order_relaxed),
            changes_->default_input.load(std::memory_order_relaxed),
            changes_->devices.load(std::memory_order_relaxed)};
  }

 private:
  // The live connection, made again when the server went away since the last call. Streams keep
  // the connection they were built on.
  std::expected<std::shared_ptr<PulseConnection>, std::string> connected() {
    // Held through connect(), so callers arriving together wait and share one connection instead
    // of making two.
    std::scoped_lock lock(mutex_);
    if (connection_) {
      // This lock must be released before the reset below, which may destroy the loop it refers
      // to.
      MainloopLock loop_lock(connection_->loop());
      if (connection_->alive()) return connection_;
    }
    // If connecting fails, the member stays empty and the next call tries again.
    connection_.reset();
    auto fresh = PulseConnection::connect(changes_);
    if (!fresh) return std::unexpected(fresh.error());
    connection_ = *fresh;
    return connection_;
  }

  // Sinks come first, then sources, from two separate queries; if either fails, no partial list is
  // returned.
  std::expected<std::vector<PulseEndpoint>, std::string> all_endpoints() {
    auto connection = connected();
    if (!connection) return std::unexpected(connection.error());
    auto sinks = (*connection)->sinks();
    if (!sinks) return std::unexpected(sinks.error());
    auto sources = (*connection)->sources();
    if (!sources) return std::unexpected(sources.error());
    sinks->insert(sinks->end(), std::make_move_iterator(sources->begin()), std::make_move_iterator(sources->end()));
    return sinks;
  }

  // The server gives only names, so the device is looked up in the full list. A failed query, or a
  // default that vanished between the two queries, gives no device.
  std::optional<AudioDevice> default_device(bool output) {
    auto connection = connected();
    if (!connection) return std::nullopt;
    auto names = (*connection)->defaults();
    if (!names) return std::nullopt;
    const std::string& id = output ? names->first : names->second;
    // connected() has released mutex_ by now, so all_endpoints() can call it again without a
    // deadlock.
    auto endpoints = all_endpoints();
    if (!endpoints) return std::nullopt;
    for (auto& endpoint : *endpoints) {
      if (endpoint.device.id == id && endpoint.device.output == output) return std::move(endpoint.device);
    }
    return std::nullopt;
  }

  // Looks the device up afresh, so one that has gone gives PA_ERR_NOENTITY instead of an old
  // configuration.
  std::expected<StreamConfig, std::string> config_of(const AudioDevice& device, bool output) {
    auto endpoints = all_endpoints();
    if (!endpoints) return std::unexpected(endpoints.error());
    for (const auto& endpoint : *endpoints) {
      if (endpoint.device.id == device.id && endpoint.device.output == output) return endpoint.config;
    }
    return std::unexpected(pa_strerror(PA_ERR_NOENTITY));
  }

  // Shared because a stream can keep its connection, and with it this state, alive longer than the
  // host.
  std::shared_ptr<PulseChangeState> changes_ = std::make_shared<PulseChangeState>();
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_host() { return std::make_shared<PulseHost>(); }

// The static is initialised once even when threads race here. Making the host does not contact the
// server.
std::shared_ptr<AudioHost> default_host() {
  static const std::shared_ptr<AudioHost> host = make_pulse_host();
  return host;
}

}  // namespace native_engine::platform

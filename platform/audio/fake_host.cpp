/*
 * Simulates an audio host whose clock moves only in advance(), which runs the stream callbacks on
 * the caller's thread in the order the streams were opened. The host and its streams share one
 * Core with the devices, the clock, the configured errors and pointers to the records of the open
 * streams. A stream is opened, then started, and from then on gets one block per step until it
 * fails or the host is stalled. One mutex guards the Core and stays held while callbacks run.
 */
#include "platform/audio/fake_host.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace native_engine::platform {

namespace {

// 480 frames at 48000 Hz last 10 ms; a rate of zero gives no time instead of dividing by it.
std::chrono::nanoseconds block_time(const StreamSpec& spec) {
  if (spec.sample_rate == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(spec.frames) * 1e9 / spec.sample_rate));
}

}  // namespace

// The FakeStream owns this record, while the Core holds a plain pointer to it for as long as the
// stream lives.
struct FakeStreamState {
  bool output = false;
  // None for a stream that follows the default, which decides how remove_device() judges its loss.
  std::optional<std::string> device_id;
  StreamSpec spec;
  bool started = false;
  bool failed = false;
  std::uint64_t callbacks = 0;
  // Also the read position in the input signal, so it must grow with each captured block.
  std::uint64_t frames_done = 0;
  // Copied from the device on opening; replacing the device later does not change how this stream
  // starts.
  std::string start_error;
  OutputDataCallback render;
  InputDataCallback capture;
  StreamErrorCallback on_error;
  std::vector<float> buffer;  // one block, made when the stream is built
};

// Held by shared pointer from the host and from each stream, so a stream that outlives the host
// can still lock the mutex and unregister.
struct FakeAudioHost::Core {
  // Recursive, so an error callback may ask the host about devices while a loss is reported.
  mutable std::recursive_mutex mutex;
  Instant clock;
  std::vector<FakeDevice> devices;
  std::string default_output;
  std::string default_input;
  std::string list_error;
  bool stalled = false;
  std::chrono::nanoseconds output_latency{0};
  std::chrono::nanoseconds input_latency{0};
  std::vector<float> input_signal;
  bool capture_on_start = false;
  DeviceChanges changes;
  // Not owned. FakeStream adds its record on construction and removes it on destruction.
  std::vector<FakeStreamState*> streams;

  // Both the id and the direction must match, so an input's id is not found as an output. The
  // pointer leads into `devices` and holds only until that list changes, so use it under the lock.
  const FakeDevice* find(const std::string& id, bool output) const {
    auto found = std::ranges::find_if(devices, [&](const FakeDevice& device) {
      return device.device.id == id && (output ? device.device.output : device.device.input);
    });
    return found == devices.end() ? nullptr : &*found;
  }

  // A default id that matches no present device of that direction gives none.
  std::optional<AudioDevice> default_device(bool output) const {
    const FakeDevice* found = find(output ? default_output : default_input, output);
    return found ? std::optional(found->device) : std::nullopt;
  }

  std::expected<StreamConfig, std::string> config(const AudioDevice& device, bool output) const {
    const FakeDevice* found = find(device.id, output);
    if (found == nullptr) return std::unexpected("No such entity");
    if (!found->config_error.empty()) return std::unexpected(found->config_error);
    return found->config;
  }

  void fail(FakeStreamState& stream, const std::string& text) {
    if (stream.failed) return;
    // Set before the callback runs: if the callback makes the host fail its streams again, this
    // one is not reported twice.
    stream.failed = true;
    if (stream.on_error) stream.on_error(text);
  }

  // Interleaved input for one block, looping over the signal.
  void fill_input(FakeStreamState& stream) {
    if (input_signal.empty()) {
      std::ranges::fill(stream.buffer, 0.0f);
      return;
    }
    // The position counts samples, not frames: with two channels, 4 frames done and a signal of 5
    // samples, start is 8 and the block begins at sample 3.
    const std::size_t start = stream.frames_done * stream.spec.channels;
    for (std::size_t i = 0; i < stream.buffer.size(); ++i) {
      stream.buffer[i] = input_signal[(start + i) % input_signal.size()];
    }
  }
};

namespace {

class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost::Core> core, std::unique_ptr<FakeStreamState> state)
      : core_(std::move(core)), state_(std::move(state)) {
    std::scoped_lock lock(core_->mutex);
    core_->streams.push_back(state_.get());
  }

  ~FakeStream() override {
    // The record leaves the list before the members are destroyed, so advance() cannot reach a
    // freed one. Taking the lock also waits for a callback running on another thread.
    std::scoped_lock lock(core_->mutex);
    std::erase(core_->streams, state_.get());
  }

  std::expected<void, std::string> start() override {
    std::scoped_lock lock(core_->mutex);
    if (!state_->start_error.empty()) return std::unexpected(state_->start_error);
    state_->started = true;
    // The first input block arrives before start() returns, at the current clock. Both counters
    // move as in advance(), so the next block carries on with the signal.
    if (core_->capture_on_start && !state_->output) {
      core_->fill_input(*state_);
      state_->capture(state_->buffer, InputTimestamps{core_->clock, core_->clock - core_->input_latency});
      ++state_->callbacks;
      state_->frames_done += state_->spec.frames;
    }
    return {};
  }

  // Needs no lock, because the spec does not change once the stream is built.
  GrantedBuffer granted() const override { return {state_->spec.frames, state_->spec.frames}; }

 private:
  std::shared_ptr<FakeAudioHost::Core> core_;
  std::unique_ptr<FakeStreamState> state_;
};

// Resolves the device a stream is asked for and builds its record; the error text otherwise.
std::expected<std::unique_ptr<FakeStreamState>, std::string> new_stream(FakeAudioHost::Core& core, bool output,
                                                                        const std::optional<AudioDevice>& device,
                                                                        const StreamSpec& spec) {
  if (spec.channels == 0 || spec.sample_rate == 0 || spec.frames == 0) return std::unexpected("Invalid argument");
  // Without a device the current default is looked up, so an empty or unknown default id fails as
  // a missing device does.
  const std::string& id = device ? device->id : (output ? core.default_output : core.default_input);
  const FakeDevice* found = core.find(id, output);
  if (found == nullptr) return std::unexpected("No such entity");
  if (!found->open_error.empty()) return std::unexpected(found->open_error);
  auto state = std::make_unique<FakeStreamState>();
  state->output = output;
  if (device) state->device_id = device->id;
  state->spec = spec;
  state->start_error = found->start_error;
  state->buffer.assign(static_cast<std::size_t>(spec.frames) * spec.channels, 0.0f);
  return state;
}

}  // namespace

FakeAudioHost::FakeAudioHost(Instant origin) : core_(std::make_shared<Core>()) { core_->clock = origin; }

FakeAudioHost::~FakeAudioHost() = default;

void FakeAudioHost::add_device(FakeDevice device) {
  std::scoped_lock lock(core_->mutex);
  // A known id is replaced in its place in the order and raises no change counter; only a new id
  // counts as a device appearing.
  auto same = std::ranges::find(core_->devices, device.device.id, [](const FakeDevice& d) { return d.device.id; });
  if (same != core_->devices.end()) {
    *same = std::move(device);
    return;
  }
  core_->devices.push_back(std::move(device));
  ++core_->changes.devices;
}

void FakeAudioHost::remove_device(const std::string& id) {
  std::scoped_lock lock(core_->mutex);
  // The order matters: the device goes first, then the defaults pass on, and only then are streams
  // checked, since those following a default depend on the new one.
  const auto removed = std::erase_if(core_->devices, [&](const FakeDevice& device) { return device.device.id == id; });
  if (removed == 0) return;
  ++core_->changes.devices;
  auto pass_default = [&](std::string& current, std::uint64_t& counter, bool output) {
    if (current != id) return;
    auto next = std::ranges::find_if(core_->devices, [&](const FakeDevice& device) {
      return output ? device.device.output : device.device.input;
    });
    // The first remaining device of the same direction takes over, or the id becomes empty; the
    // counter rises either way.
    current = next == core_->devices.end() ? std::string() : next->device.id;
    ++counter;
  };
  pass_default(core_->default_output, core_->changes.default_output, true);
  pass_default(core_->default_input, core_->changes.default_input, false);
  // An index rather than an iterator, because the error callback runs inside the loop and may open
  // a stream, which can reallocate the list.
  for (std::size_t i = 0; i < core_->streams.size(); ++i) {
    FakeStreamState& stream = *core_->streams[i];
    // A pinned stream is lost with its own device. One following the default is lost only when no
    // default remains: if A goes and B takes over, it keeps running.
    const bool lost = stream.device_id ? *stream.device_id == id
                                       : core_->find(stream.output ? core_->default_output : core_->default_input,
                                                     stream.output) == nullptr;
    if (lost) core_->fail(stream, "Entity killed");
  }
}

void FakeAudioHost::set_default_output(const std::string& id) {
  std::scoped_lock lock(core_->mutex);
  // Setting the same id again is not a change. The id is not checked against the devices, and open
  // streams are left as they are.
  if (core_->default_output == id) return;
  core_->default_output = id;
  ++core_->changes.default_output;
}

void FakeAudioHost::set_default_input(const std::string& id) {
  std::scoped_lock lock(core_->mutex);
  if (core_->default_input == id) return;
  core_->default_input = id;
  ++core_->changes.default_input;
}

void FakeAudioHost::set_sample_rate(const std::string& id, std::uint32_t rate) {
  std::scoped_lock lock(core_->mutex);
  for (auto& device : core_->devices) {
    // Alters only the configuration reported from now on; open streams keep the rate in their
    // spec.
    if (device.device.id == id) device.config.sample_rate = rate;
  }
}

void FakeAudioHost::set_list_error(std::string text) {
  std::scoped_lock lock(core_->mutex);
  core_->list_error = std::move(text);
}

void FakeAudioHost::kill_streams(const std::string& text) {
  std::scoped_lock lock(core_->mutex);
  for (std::size_t i = 0; i < core_->streams.size(); ++i) core_->fail(*core_->streams[i], text);
}

void FakeAudioHost::set_stalled(bool stalled) {
  std::scoped_lock lock(core_->mutex);
  core_->stalled = stalled;
}

void FakeAudioHost::set_latencies(std::chrono::nanoseconds output, std::chrono::nanoseconds input) {
  std::scoped_lock lock(core_->mutex);
  core_->output_latency = output;
  core_->input_latency = input;
}

void FakeAudioHost::set_input_signal(std::vector<float> samples) {
  std::scoped_lock lock(core_->mutex);
  core_->input_signal = std::move(samples);
}

void FakeAudioHost::set_capture_on_start(bool on) {
  std::scoped_lock lock(core_->mutex);
  core_->capture_on_start = on;
}

void FakeAudioHost::advance(std::size_t blocks) {
  std::scoped_lock lock(core_->mutex);
  Core& core = *core_;
  for (std::size_t step = 0; step < blocks; ++step) {
    std::chrono::nanoseconds longest{0};
    for (std::size_t i = 0; i < core.streams.size(); ++i) {
      FakeStreamState& stream = *core.streams[i];
      // Taken before the skip below, so time also passes for stalled, unstarted and failed
      // streams. With blocks of 10 ms and 5 ms the step is 10 ms, yet each running stream gets one
      // block.
      longest = std::max(longest, block_time(stream.spec));
      if (core.stalled || !stream.started || stream.failed) continue;
      if (stream.output) {
        // Clears the previous block, so samples the callback leaves unwritten are silence.
        std::ranges::fill(stream.buffer, 0.0f);
        stream.render(stream.buffer, OutputTimestamps{core.clock, core.clock + core.output_latency});
      } else {
        core.fill_input(stream);
        stream.capture(stream.buffer, InputTimestamps{core.clock, core.clock - core.input_latency});
      }
      ++stream.callbacks;
      stream.frames_done += stream.spec.frames;
    }
    // Moved after the loop, so all streams in a step see the same instant. Without open streams
    // the clock stands still.
    core.clock += longest;
  }
}

Instant FakeAudioHost::now() const {
  std::scoped_lock lock(core_->mutex);
  return core_->clock;
}

std::vector<FakeStreamInfo> FakeAudioHost::streams() const {
  std::scoped_lock lock(core_->mutex);
  std::vector<FakeStreamInfo> found;
  for (const FakeStreamState* stream : core_->streams) {
    // For outputs the copy of the buffer shows the last rendered block, or zeros before the first
    // one.
    found.push_back({stream->output, stream->device_id, stream->spec, stream->started, stream->failed,
                     stream->callbacks, stream->output ? stream->buffer : std::vector<float>{}});
  }
  return found;
}

std::string FakeAudioHost::driver() const { return "Fake"; }

std::expected<std::vector<AudioDevice>, std::string> FakeAudioHost::devices() {
  std::scoped_lock lock(core_->mutex);
  if (!core_->list_error.empty()) return std::unexpected(core_->list_error);
  std::vector<AudioDevice> found;
  // Two passes put outputs first. A device with both directions is listed once, among the outputs.
  for (bool outputs : {true, false}) {
    for (const auto& device : core_->devices) {
      if (device.device.output == outputs) found.push_back(device.device);
    }
  }
  return found;
}

std::optional<AudioDevice> FakeAudioHost::default_output() {
  std::scoped_lock lock(core_->mutex);
  return core_->default_device(true);
}

std::optional<AudioDevice> FakeAudioHost::default_input() {
  std::scoped_lock lock(core_->mutex);
  return core_->default_device(false);
}

std::expected<StreamConfig, std::string> FakeAudioHost::default_output_config(const AudioDevice& device) {
  std::scoped_lock lock(core_->mutex);
  return core_->config(device, true);
}

std::expected<StreamConfig, std::string> FakeAudioHost::default_input_config(const AudioDevice& device) {
  std::scoped_lock lock(core_->mutex);
  return core_->config(device, false);
}

std::expected<std::unique_ptr<AudioStream>, std::string> FakeAudioHost::open_output(
    const std::optional<AudioDevice>& device, const StreamSpec& spec, OutputDataCallback data,
    StreamErrorCallback error) {
  std::scoped_lock lock(core_->mutex);
  auto state = new_stream(*core_, true, device, spec);
  if (!state) return std::unexpected(state.error());
  (*state)->render = std::move(data);
  (*state)->on_error = std::move(error);
  // The FakeStream constructor locks the mutex again, which a non-recursive one would not allow
  // here.
  return std::make_unique<FakeStream>(core_, std::move(*state));
}

std::expected<std::unique_ptr<AudioStream>, std::string> FakeAudioHost::open_input(
    const std::optional<AudioDevice>& device, const StreamSpec& spec, InputDataCallback data,
    StreamErrorCallback error) {
  std::scoped_lock lock(core_->mutex);
  auto state = new_stream(*core_, false, device, spec);
  if (!state) return std::unexpected(state.error());
  (*state)->capture = std::move(data);
  (*state)->on_error = std::move(error);
  return std::make_unique<FakeStream>(core_, std::move(*state));
}

DeviceChanges FakeAudioHost::changes() const {
  std::scoped_lock lock(core_->mutex);
  return core_->changes;
}

}  // namespace native_engine::platform

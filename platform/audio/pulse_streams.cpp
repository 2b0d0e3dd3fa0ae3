/*
 * Plays and records float samples through PulseAudio streams whose callbacks run on the
 * connection's mainloop thread. The open functions create a stream object, and build() connects it
 * corked and waits until the server accepts it; start() then uncorks it. Output answers server
 * requests by letting the feeder fill the server's buffer, while input cuts what arrived into
 * engine blocks for the data callback. The loop thread holds the mainloop lock while callbacks
 * run, so taking that lock keeps building, starting and closing apart from them.
 */
#include "platform/audio/pulse_streams.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/audio/block_feeder.h"

namespace native_engine::platform {

namespace {

// Computed in double so that the product cannot overflow an integer; any fraction of a nanosecond
// is cut off. 480 frames at 48000 Hz give 10,000,000 ns. The rate must not be 0, which
// check_spec() ensures.
std::chrono::nanoseconds frames_time(std::size_t frames, std::uint32_t rate) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate));
}

// Latency as the stream's timing reports it; zero until the first timing update.
std::chrono::nanoseconds stream_latency(pa_stream* stream) {
  pa_usec_t usec = 0;
  int negative = 0;
  // libpulse reports the sign separately. A negative latency is treated as zero too, so callers
  // get no value below zero.
  if (pa_stream_get_latency(stream, &usec, &negative) != 0 || negative != 0) return std::chrono::nanoseconds(0);
  return std::chrono::microseconds(usec);
}

// What both directions share: building, waiting for the server, starting, failing and tearing down.
class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> connection, const StreamSpec& spec, StreamErrorCallback error)
      : connection_(std::move(connection)), spec_(spec), on_error_(std::move(error)) {}

  // The derived destructor has already closed the stream, so this call finds a null pointer and
  // returns at once.
  ~PulseStream() override { close(); }

 protected:
  // Each direction calls this first in its own destructor: its members (the data callback, the
  // feeder) die before this base's destructor runs, and a callback could still be reaching them.
  void close() {
    if (stream_ == nullptr) return;
    MainloopLock lock(connection_->loop());
    // Under the lock no callback is running, and with them cleared none will.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    // The event belongs to the loop, which can outlive this stream; left in place it could fire
    // with a dangling pointer.
    if (kick_ != nullptr) pa_threaded_mainloop_get_api(connection_->loop())->defer_free(kick_);
    kick_ = nullptr;
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 public:
  // Uncorks the stream and blocks until the server confirms. The wait also ends when the stream
  // fails, which leaves success at 0. Call it from outside the mainloop thread, which has to stay
  // free to deliver the answer.
  std::expected<void, std::string> start() override {
    MainloopLock lock(connection_->loop());
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return std::unexpected(connection_->error_text());
    struct Outcome {
      pa_threaded_mainloop* loop;
      int success = 0;
    } outcome{connection_->loop()};
    auto on_done = [](pa_stream*, int success, void* data) {
      auto* outcome = static_cast<Outcome*>(data);
      outcome->success = success;
      pa_threaded_mainloop_signal(outcome->loop, 0);
    };
    pa_operation* operation = pa_stream_cork(stream_, 0, on_done, &outcome);
    if (operation == nullptr) return std::unexpected(connection_->error_text());
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
           PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      pa_threaded_mainloop_wait(connection_->loop());
    }
    pa_operation_unref(operation);
    if (outcome.success == 0) return std::unexpected(connection_->error_text());
    // Set before on_started() and under the lock, because on_write ignores requests until it is
    // true.
    started_ = true;
    on_started();
    return {};
  }

  GrantedBuffer granted() const override { return granted_; }

 protected:
  std::size_t frame_bytes() const { return static_cast<std::size_t>(spec_.channels) * sizeof(float); }

  // Connects with `connect` and waits until the server has the stream; the error text otherwise.
  template <typename Connect>
  std::expected<void, std::string> build(const char* name, const std::optional<AudioDevice>& device,
                                         Connect connect) {
    // Comes first because later code divides by the rate and the frame size and narrows the
    // channel count to 8 bits.
    if (auto allowed = check_spec(); !allowed) return allowed;
    // Building waits for the mainloop, so it can never happen inside one of its callbacks.
    if (pa_threaded_mainloop_in_thread(connection_->loop())) return std::unexpected(pa_strerror(PA_ERR_NOTSUPPORTED));
    MainloopLock lock(connection_->loop());
    if (!connection_->alive()) return std::unexpected(connection_->error_text());
    pa_sample_spec sample{PA_SAMPLE_FLOAT32NE, spec_.sample_rate, static_cast<std::uint8_t>(spec_.channels)};
    pa_channel_map map;
    pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->context(), name, &sample, &map);
    if (stream_ == nullptr) return std::unexpected(connection_->error_text());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    // A named device is pinned, so its loss fails the stream instead of moving it elsewhere.
    if (device) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    // The callable installs the direction's data callback before it connects. A null device name
    // leaves the choice to the server.
    if (connect(stream_, device ? device->id.c_str() : nullptr, flags) < 0) {
      return std::unexpected(connection_->error_text());
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(connection_->error_text());
      pa_threaded_mainloop_wait(connection_->loop());
    }
    // From here on a failure goes to the error callback. The lock has been held since the READY
    // test, so no state change can slip in between.
    ready_ = true;
    // The server may grant other sizes than those asked for, so the values are read back after the
    // connection is made.
    if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_)) read_granted(*attr);
    return {};
  }

  virtual void read_granted(const pa_buffer_attr& attr) = 0;
  virtual void on_started() {}

  std::shared_ptr<PulseConnection> connection_;
  StreamSpec spec_;
  pa_stream* stream_ = nullptr;
  pa_defer_event* kick_ = nullptr;
  bool started_ = false;
  GrantedBuffer granted_;

 private:
  std::expected<void, std::string> check_spec() const {
    if (spec_.channels == 0 || spec_.channels > PA_CHANNELS_MAX || spec_.sample_rate == 0 ||
        spec_.sample_rate > PA_RATE_MAX || spec_.frames == 0) {
      return std::unexpected(pa_strerror(PA_ERR_INVALID));
    }
    return {};
  }

  static void on_state(pa_stream* stream, void* self_pointer) {
    auto* self = static_cast<PulseStream*>(self_pointer);
    // A running stream that fails lost its device ("Entity killed") or its server ("Connection
    // terminated"); a failure while building is the builder's answer instead.
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->ready_ && !self->reported_) {
      // Keeps the report to one per stream, however often the state callback runs.
      self->reported_ = true;
      if (self->on_error_) self->on_error_(self->connection_->error_text());
    }
    // Wakes build() and start(), whose loops look at the stream state after each signal.
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  StreamErrorCallback on_error_;
  bool ready_ = false;
  bool reported_ = false;
};

// Playback, driven by the server's requests. The deferred event kick_ supplies the first data
// after start(), and on_write supplies the rest.
class PulseOutput final : public PulseStream {
 public:
  PulseOutput(std::shared_ptr<PulseConnection> connection, const StreamSpec& spec, OutputDataCallback data,
              StreamErrorCallback error)
      : PulseStream(std::move(connection), spec, std::move(error)), feeder_(spec, std::move(data)) {}
  ~PulseOutput() override { close(); }

  std::expected<void, std::string> open(const std::optional<AudioDevice>& device) {
    // 480 stereo frames are 480 × 8 = 3840 bytes, which makes the target below 7680 bytes and the
    // request size 3840.
    const auto block_bytes = static_cast<std::uint32_t>(spec_.frames * frame_bytes());
    return build("Harmalux output", device, [&](pa_stream* stream, const char* sink, pa_stream_flags_t flags) {
      // Two engine blocks in the server, asked for one block at a time.
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = 2 * block_bytes;
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.minreq = block_bytes;
      attr.fragsize = static_cast<std::uint32_t>(-1);
      pa_stream_set_write_callback(stream, &PulseOutput::on_write, this);
      // The write that follows start() cannot wait for the server's next request: it asked already.
      kick_ = pa_threaded_mainloop_get_api(connection_->loop())->defer_new(
          pa_threaded_mainloop_get_api(connection_->loop()), &PulseOutput::on_kick, this);
      // A new deferred event starts out enabled, so it is switched off until on_started() wants
      // it.
      pa_threaded_mainloop_get_api(connection_->loop())->defer_enable(kick_, 0);
      return pa_stream_connect_playback(stream, sink, &attr, flags, nullptr, nullptr);
    });
  }

 private:
  void read_granted(const pa_buffer_attr& attr) override {
    granted_.target_frames = static_cast<std::uint32_t>(attr.tlength / frame_bytes());
    granted_.request_frames = static_cast<std::uint32_t>(attr.minreq / frame_bytes());
  }

  void on_started() override { pa_threaded_mainloop_get_api(connection_->loop())->defer_enable(kick_, 1); }

  static void on_kick(pa_mainloop_api* api, pa_defer_event* event, void* self_pointer) {
    // An enabled deferred event fires on each turn of the loop; switching it off makes it run once
    // per start.
    api->defer_enable(event, 0);
    auto* self = static_cast<PulseOutput*>(self_pointer);
    const std::size_t writable = pa_stream_writable_size(self->stream_);
    if (writable != static_cast<std::size_t>(-1) && writable > 0) self->write(writable);
  }

  static void on_write(pa_stream*, std::size_t bytes, void* self_pointer) {
    auto* self = static_cast<PulseOutput*>(self_pointer);
    // Requests that arrive before the start are passed over. The kick later asks for the whole
    // writable size, which still includes them.
    if (self->started_) self->write(bytes);
  }

  // Real-time: hands the server what it asks for, straight into its own memory.
  void write(std::size_t bytes) {
    const Instant now = harmalux::MonoClock::now();
    const std::chrono::nanoseconds latency = stream_latency(stream_);
    const std::size_t frame = frame_bytes();
    std::size_t frames_written = 0;
    while (bytes >= frame) {
      void* data = nullptr;
      std::size_t size = bytes;
      if (pa_stream_begin_write(stream_, &data, &size) < 0 || data == nullptr) return;
      // The buffer offered can be smaller or larger than the request, so it is capped and then cut
      // to whole frames: with 8-byte stereo frames, 4100 bytes become 4096. The loop fetches
      // another buffer for what remains.
      size = std::min(size, bytes);
      size -= size % frame;
      if (size == 0) {
        // A begun write has to be finished by a write or a cancel, even when nothing fits.
        pa_stream_cancel_write(stream_);
        return;
      }
      // Clock and latency are read once per call, so later pieces add the time of the frames
      // already written. At 48000 Hz, a piece that follows 480 frames is heard 10 ms after the
      // first.
      feeder_.fill(std::span<float>(static_cast<float*>(data), size / sizeof(float)), now,
                   latency + frames_time(frames_written, spec_.sample_rate));
      if (pa_stream_write(stream_, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= size;
      frames_written += size / frame;
    }
  }

  BlockFeeder feeder_;
};

// Recording, driven by arriving data. The data callback runs on the mainloop thread, straight on
// the server's memory, so its samples must not be kept after it returns.
class PulseInput final : public PulseStream {
 public:
  PulseInput(std::shared_ptr<PulseConnection> connection, const StreamSpec& spec, InputDataCallback data,
             StreamErrorCallback error)
      : PulseStream(std::move(connection), spec, std::move(error)), data_(std::move(data)) {}
  ~PulseInput() override { close(); }

  std::expected<void, std::string> open(const std::optional<AudioDevice>& device) {
    const auto block_bytes = static_cast<std::uint32_t>(spec_.frames * frame_bytes());
    return build("Harmalux input", device, [&](pa_stream* stream, const char* source, pa_stream_flags_t flags) {
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(-1);
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.minreq = static_cast<std::uint32_t>(-1);
      // Asks for delivery one engine block at a time. The playback fields above are left at the
      // server's default.
      attr.fragsize = block_bytes;
      pa_stream_set_read_callback(stream, &PulseInput::on_read, this);
      return pa_stream_connect_record(stream, source, &attr, flags);
    });
  }

 private:
  void read_granted(const pa_buffer_attr& attr) override {
    granted_.target_frames = static_cast<std::uint32_t>(attr.fragsize / frame_bytes());
    granted_.request_frames = granted_.target_frames;
  }

  static void on_read(pa_stream*, std::size_t, void* self_pointer) { static_cast<PulseInput*>(self_pointer)->read(); }

  // Real-time: passes what arrived on in pieces of at most one engine block, each stamped with the
  // instant its first frame was captured.
  void read() {
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the buffer is empty and there is nothing to drop. A hole has a size but a
      // null pointer, so it passes this test.
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr) {
        const Instant now = harmalux::MonoClock::now();
        const Instant captured = now - stream_latency(stream_);
        // Dividing before multiplying leaves out an incomplete frame at the end.
        const std::span<const float> samples(static_cast<const float*>(data),
                                             (bytes / frame_bytes()) * spec_.channels);
        const std::size_t piece = static_cast<std::size_t>(spec_.frames) * spec_.channels;
        // With 1200 stereo frames and blocks of 480, samples holds 2400 values and piece is 960.
        // The callback gets 960, 960 and 480 values, stamped 0, 10 and 20 ms after the first
        // capture instant at 48000 Hz. piece cannot be 0, as check_spec() refuses zero frames or
        // channels, so the loop ends.
        for (std::size_t at = 0; at < samples.size(); at += piece) {
          const auto part = samples.subspan(at, std::min(piece, samples.size() - at));
          data_(part, InputTimestamps{now, captured + frames_time(at / spec_.channels, spec_.sample_rate)});
        }
      }
      pa_stream_drop(stream_);  // a hole (no data) is dropped too
    }
  }

  InputDataCallback data_;
};

}  // namespace

// Returns the stream corked; nothing is played until start(). If opening fails, the unique_ptr
// destroys the object, and its destructor releases whatever build() had created, including the
// kick event.
std::expected<std::unique_ptr<AudioStream>, std::string> open_pulse_output(
    std::shared_ptr<PulseConnection> connection, const std::optional<AudioDevice>& device, const StreamSpec& spec,
    OutputDataCallback data, StreamErrorCallback error) {
  auto stream = std::make_unique<PulseOutput>(std::move(connection), spec, std::move(data), std::move(error));
  if (auto opened = stream->open(device); !opened) return std::unexpected(opened.error());
  return stream;
}

// The recording counterpart, with the same cleanup when opening fails and the same need for a
// start() before samples arrive.
std::expected<std::unique_ptr<AudioStream>, std::string> open_pulse_input(
    std::shared_ptr<PulseConnection> connection, const std::optional<AudioDevice>& device, const StreamSpec& spec,
    InputDataCallback data, StreamErrorCallback error) {
  auto stream = std::make_unique<PulseInput>(std::move(connection), spec, std::move(data), std::move(error));
  if (auto opened = stream->open(device); !opened) return std::unexpected(opened.error());
  return stream;
}

}  // namespace native_engine::platform

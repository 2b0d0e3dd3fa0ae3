#pragma once
// The "audio-host" thread: opens the output and the input on request, and reopens the output by
// itself when it was lost, stalled, changed its rate, the computer woke, or the default output moved.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "engine/audio/audio_state.h"
#include "engine/audio/engine_info.h"
#include "engine/audio/host_request.h"
#include "engine/input/input_hub.h"
#include "platform/audio/audio_device.h"

namespace native_engine::audio {

using Revision = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the thread shares with the rest of the engine.
struct HostLinks {
  std::shared_ptr<LockedAudioState> audio;
  std::shared_ptr<LockedEngineInfo> info;
  std::shared_ptr<input::InputHub> hub;
  Revision revision;
  ProblemSender problems;
};

// The clocks the watch reads; tests replace them to pass time at will.
struct HostClocks {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<harmalux::Instant()> now = [] { return harmalux::MonoClock::now(); };
  std::function<std::uint64_t()> ms;  // clock_ms of the output callback when empty
};

// The thread's state and its steps; spawn_host runs it on its own thread.
class HostThread {
 public:
  HostThread(HostLinks links, std::shared_ptr<platform::AudioHost> host, HostClocks clocks = {});
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Handles one request, then counts a revision whatever the outcome.
  void serve(const HostRequest& request);
  // After a wait without requests: reopens the output when the watch finds a reason.
  void idle();
  // Waits for requests until every sender is gone; then drops both streams.
  void run(HostRequestReceiver& requests, std::chrono::milliseconds wait = std::chrono::seconds(2));

  bool output_open() const { return output_ != nullptr; }
  bool input_open() const { return input_ != nullptr; }

 private:
  struct OutputRequest {
    std::optional<std::string> device;
    std::uint32_t frames = 0;
  };

  void handle(const HostRequest::Output& request);
  void handle(const HostRequest::OpenInput& request);
  void handle(const HostRequest::CloseInput& request);
  std::optional<std::string> watch();
  bool rate_changed(const EngineInfo& info);
  void report(std::string_view source, const std::string& text);
  std::uint64_t clock_now_ms() const;

  HostLinks links_;
  std::shared_ptr<platform::AudioHost> host_;
  HostClocks clocks_;
  std::unique_ptr<platform::AudioStream> output_;
  std::unique_ptr<platform::AudioStream> input_;
  bool following_default_ = true;
  std::optional<OutputRequest> last_request_;
  std::optional<std::string> last_default_;
  std::chrono::system_clock::time_point last_wall_;
  harmalux::Instant last_opening_;
};

// Starts the "audio-host" thread on the device layer given (the process's PulseAudio host when
// omitted) and returns the sender of its requests. The thread ends when every sender is gone.
HostRequestSender spawn_host(std::shared_ptr<LockedAudioState> audio, std::shared_ptr<LockedEngineInfo> info,
                             std::shared_ptr<input::InputHub> hub, Revision revision, ProblemSender problems);
HostRequestSender spawn_host(HostLinks links, std::shared_ptr<platform::AudioHost> host, HostClocks clocks = {});

// Stops and drops the input stream, if any, and forgets everything that came with it.
void close_input(LockedAudioState& audio, input::InputHub& hub, std::unique_ptr<platform::AudioStream>& input);

}  // namespace native_engine::audio

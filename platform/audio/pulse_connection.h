#pragma once
// One connection to the PulseAudio server: a threaded mainloop and its context. Every call into
// libpulse from another thread holds the mainloop lock (MainloopLock); callbacks run on the mainloop
// thread and never block.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_device.h"

namespace native_engine::platform {

// What the host observes across connections: the counters and the defaults seen last.
struct PulseChangeState {
  std::atomic<std::uint64_t> default_output{0};
  std::atomic<std::uint64_t> default_input{0};
  std::atomic<std::uint64_t> devices{0};
  std::mutex mutex;  // guards the two names; taken briefly on the mainloop thread
  std::string default_sink;
  std::string default_source;
};

struct PulseEndpoint {
  AudioDevice device;
  StreamConfig config;
};

class PulseConnection {
 public:
  static std::expected<std::shared_ptr<PulseConnection>, std::string> connect(
      std::shared_ptr<PulseChangeState> changes);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // The text of the context's last failure, e.g. "Connection terminated". Hold the lock.
  std::string error_text() const;
  // Hold the lock.
  bool alive() const;

  // Blocking queries; they refuse to run on the mainloop thread, where they could never finish.
  std::expected<std::vector<PulseEndpoint>, std::string> sinks();
  std::expected<std::vector<PulseEndpoint>, std::string> sources();
  // The server's default sink and source names.
  std::expected<std::pair<std::string, std::string>, std::string> defaults();

  // Waits for an operation started under the lock, which it holds on entry; false when the
  // operation did not complete. Not on the mainloop thread.
  bool wait_for(pa_operation* operation);

 private:
  explicit PulseConnection(std::shared_ptr<PulseChangeState> changes);
  std::expected<void, std::string> check_caller() const;
  void note_defaults(const pa_server_info* info);

  static void on_context_state(pa_context* context, void* self);
  static void on_subscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                              void* self);
  static void on_server_info(pa_context* context, const pa_server_info* info, void* self);

  std::shared_ptr<PulseChangeState> changes_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Holds the mainloop lock for a scope.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace native_engine::platform

#pragma once
// The main loop that plugin editors are served from. Linux has no global run loop: editors register
// descriptors to watch and timers with their host, and the app lends its own main loop for them.
// Everything here runs on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace native_engine::plugins {

class EventLoop {
 public:
  using Source = std::uint64_t;
  virtual ~EventLoop() = default;
  // Calls `ready` whenever the descriptor can be read, until cancelled.
  virtual Source watch(int fd, std::function<void()> ready) = 0;
  // Calls `tick` about every period, until cancelled.
  virtual Source every(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void cancel(Source source) = 0;
};

// Installed once by the app; without one, editors cannot register anything.
void set_event_loop(std::shared_ptr<EventLoop> loop);
std::shared_ptr<EventLoop> event_loop();

}  // namespace native_engine::plugins

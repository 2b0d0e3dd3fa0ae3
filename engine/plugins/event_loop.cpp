/*
 * Keeps one process-wide event loop behind a mutex; event_loop returns a shared owner, null until
 * one is set, so a loop in use survives its replacement.
 */
#include "engine/plugins/event_loop.h"

#include <mutex>

namespace native_engine::plugins {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<EventLoop> loop;
};

Installed& installed() {
  static Installed the_loop;
  return the_loop;
}

}  // namespace

void set_event_loop(std::shared_ptr<EventLoop> loop) {
  const std::scoped_lock lock(installed().mutex);
  installed().loop = std::move(loop);
}

std::shared_ptr<EventLoop> event_loop() {
  const std::scoped_lock lock(installed().mutex);
  return installed().loop;
}

}  // namespace native_engine::plugins

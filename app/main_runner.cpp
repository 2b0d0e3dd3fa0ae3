/*
 * Wraps posting to the main thread in a callable without state; a failed post is logged, not
 * returned.
 */
#include "app/engine_hooks.h"

#include "base/log.h"
#include "platform/desktop/main_thread.h"

namespace harmalux_app {

MainRunner make_main_runner() {
  return [](MainJob job) {
    if (auto posted = native_engine::platform::post_to_main(std::move(job)); !posted) {
      harmalux::log::failure("app", "could not reach the main thread: {}", posted.error());
    }
  };
}

}  // namespace harmalux_app

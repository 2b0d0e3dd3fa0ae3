// harmalux-app: the desktop program that carries the engine, its status window and, started with
// "--scan-bundle", the plugin scanner child.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/engine_hooks.h"
#include "app/setup.h"
#include "base/log.h"
#include "base/private_dirs.h"
#include "base/process.h"
#include "platform/desktop/desktop_app.h"
#include "platform/midi/midi_ports.h"
#include "platform/desktop/single_instance.h"

namespace harmalux_app {
namespace {

constexpr int cannot_build = 101;

// Holds off the system's throttling of audio work for the life of the process. The desktop here
// has no such thing: nothing to do.
void keep_awake() {}

// The app's context is built on a thread with an 8 MiB stack, as the main program's own.
std::expected<AppContext, std::string> build_context_on_large_stack() {
  std::optional<std::expected<AppContext, std::string>> built;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* out) -> void* {
        static_cast<decltype(built)*>(out)->emplace(build_context());
        return nullptr;
      },
      &built);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    harmalux::log::failure("app", "unable to create thread with 8MiB stack");
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(*built);
}

// The engine's threads (server, audio, MIDI, jobs) still run when the event loop ends: the process
// ends without unwinding under them. What they leave outside it goes first: children are ended and
// reaped, the private folders removed, and no MIDI client is left half opened in JACK's shared store.
[[noreturn]] void leave(int status) {
  harmalux::end_children();
  harmalux::paths::remove_private_dirs();
  native_engine::platform::end_midi_clients();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

int run(int argc, char** argv) {
  run_scan_child_if_asked(argc, argv);
  harmalux::prepare_process();
  keep_awake();
  // Before the display is needed, so that a start without one still reaches the running app.
  const auto instance = native_engine::platform::claim_single_instance(std::string(bundle_identifier));
  using Claim = native_engine::platform::InstanceClaim::Outcome;
  if (instance.outcome == Claim::told_first) return 0;
  if (instance.outcome == Claim::first_silent) {
    harmalux::log::failure("app", "Harmalux Engine already runs here but does not answer: {}", instance.error);
    return 1;
  }
  if (instance.outcome == Claim::unavailable) {
    harmalux::log::failure("app", "no single-instance guard: {}", instance.error);
  }
  harmalux::paths::remove_stale_private_dirs();
  auto context = build_context_on_large_stack();
  if (!context) {
    harmalux::log::failure("app", "the app's configuration failed while it was made: {}", context.error());
    return cannot_build;
  }
  if (!native_engine::platform::open_display()) {
    harmalux::log::failure("app", "the Harmalux app: no display can be opened");
    return cannot_build;
  }
  // Never destroyed: the app's own threads read it until the process ends.
  static App& app = *new App{std::move(*context), {}, {}};
  const auto outcome = native_engine::platform::run_desktop_app(
      std::string(bundle_identifier), argc, argv,
      {.setup = [](GtkApplication* application) { return setup(application, app); },
       .started_again = [] { show_window(app); },
       .instance_listener = instance.listener});
  switch (outcome.end) {
    case native_engine::platform::DesktopEnd::quit:
      leave(0);
    case native_engine::platform::DesktopEnd::setup_failed:
      harmalux::log::failure("app", "Failed to setup app: {}", outcome.error);
      leave(cannot_build);
    case native_engine::platform::DesktopEnd::not_created:
      harmalux::log::failure("app", "the Harmalux app: {}", outcome.error);
      leave(cannot_build);
    case native_engine::platform::DesktopEnd::run_failed:
      harmalux::log::failure("app", "the Harmalux app: {}", outcome.error);
      leave(1);
  }
  leave(1);
}

}  // namespace
}  // namespace harmalux_app

int main(int argc, char** argv) { return harmalux_app::run(argc, argv); }

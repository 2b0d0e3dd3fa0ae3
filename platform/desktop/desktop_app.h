#pragma once
// The single-instance desktop application: the first start owns the id on the session bus and runs
// the event loop; a later start only tells the first one and ends. SIGINT, SIGTERM and SIGHUP end
// the event loop as the app's quit command does.

#include <expected>
#include <functional>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace native_engine::platform {

struct DesktopHooks {
  // Runs once on the main thread in the first instance, before the event loop turns. An error stops
  // the application.
  std::function<std::expected<void, std::string>(GtkApplication*)> setup;
  // Runs in the first instance each time the program is started again (its arguments are ignored).
  std::function<void()> started_again;
  // A socket on which later starts knock (single_instance.h), or -1.
  int instance_listener = -1;
};

// Whether a display can be opened (and GTK initialised on it).
bool open_display();

enum class DesktopEnd { quit, setup_failed, not_created, run_failed };

struct DesktopOutcome {
  DesktopEnd end = DesktopEnd::quit;
  std::string error;
};

// Registers the application under the id and runs it. Returns when the first instance quits, or at
// once in a later start (quit). Needs open_display() first.
DesktopOutcome run_desktop_app(const std::string& app_id, int argc, char** argv, DesktopHooks hooks);

}  // namespace native_engine::platform

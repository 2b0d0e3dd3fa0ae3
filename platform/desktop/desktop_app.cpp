#include "platform/desktop/desktop_app.h"

#include <gtk/gtk.h>

#include "platform/desktop/main_thread.h"

namespace native_engine::platform {
namespace {

struct Running {
  DesktopHooks hooks;
  DesktopOutcome outcome;
};

void on_startup(GApplication* app, gpointer data) {
  auto& running = *static_cast<Running*>(data);
  // Nothing but the quit command ends the app: its window hides rather than closes.
  g_application_hold(app);
  if (auto done = running.hooks.setup(GTK_APPLICATION(app)); !done) {
    running.outcome = {DesktopEnd::setup_failed, done.error()};
    g_application_quit(app);
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto& running = *static_cast<Running*>(data);
  if (g_application_command_line_get_is_remote(line)) running.hooks.started_again();
  return 0;
}

void on_shutdown(GApplication*, gpointer) { close_main_queue(); }

}  // namespace

bool open_display() { return gtk_init_check(nullptr, nullptr); }

DesktopOutcome run_desktop_app(const std::string& app_id, int argc, char** argv, DesktopHooks hooks) {
  GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (app == nullptr) return {DesktopEnd::not_created, "the application id is not valid"};
  Running running{std::move(hooks), {}};
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), &running);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &running);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    DesktopOutcome failed{DesktopEnd::not_created, error ? error->message : "it could not register"};
    g_clear_error(&error);
    g_object_unref(app);
    return failed;
  }
  g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return running.outcome;
}

}  // namespace native_engine::platform

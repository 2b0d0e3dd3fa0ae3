#include "platform/desktop/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <fmt/format.h>

#include "platform/desktop/main_thread.h"
#include "platform/desktop/single_instance.h"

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

gboolean on_quit_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

gboolean on_knock(gint listener, GIOCondition, gpointer data) {
  auto& running = *static_cast<Running*>(data);
  while (take_knock(listener)) running.hooks.started_again();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// X11 always, through XWayland on a Wayland desktop: plugin editors embed themselves in X11 windows.
bool open_display() {
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

DesktopOutcome run_desktop_app(const std::string& app_id, int argc, char** argv, DesktopHooks hooks) {
  GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (app == nullptr) return {DesktopEnd::not_created, "the application id is not valid"};
  Running running{std::move(hooks), {}};
  // Caught from here on, before the set-up step starts the engine: the loop serves them once it
  // runs, ending it as the quit command does.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, on_quit_signal, app);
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
  if (running.hooks.instance_listener >= 0) {
    g_unix_fd_add(running.hooks.instance_listener, G_IO_IN, on_knock, &running);
  }
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  if (status != 0 && running.outcome.end == DesktopEnd::quit) {
    running.outcome = {DesktopEnd::run_failed, fmt::format("the event loop could not run (status {})", status)};
  }
  return running.outcome;
}

}  // namespace native_engine::platform

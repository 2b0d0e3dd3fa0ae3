/*
 * Runs the plugins' descriptor watches and timers on GLib's default main context. Each source gets
 * a number of its own, which the map ties to GLib's id for cancelling. Its callback lives in a
 * heap Call that GLib owns and frees through free_call once the source is gone, whether it was
 * cancelled or ended itself.
 */
#include "app/plugin_event_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <unordered_map>

namespace harmalux_app {
namespace {

using native_engine::plugins::EventLoop;

// Sources on the default main context; only the main thread touches them.
class GlibEventLoop final : public EventLoop {
 public:
  Source watch(int fd, std::function<void()> ready) override {
    // The number is fixed before the GLib source is made, because the Call carries it and on_fd
    // later uses it to erase the map entry.
    const Source source = ++last_;
    sources_[source] = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, &on_fd, new Call{this, source, std::move(ready)},
                                          &free_call);
    return source;
  }

  Source every(std::chrono::milliseconds period, std::function<void()> tick) override {
    const Source source = ++last_;
    sources_[source] = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(period.count()), &on_tick,
                                          new Call{this, source, std::move(tick)}, &free_call);
    return source;
  }

  void cancel(Source source) override {
    if (const auto found = sources_.find(source); found != sources_.end()) {
      // Removing the source also releases its Call. GLib holds on to that data during a dispatch,
      // so a callback may cancel its own source.
      g_source_remove(found->second);
      sources_.erase(found);
    }
  }

 private:
  struct Call {
    GlibEventLoop* loop;
    Source source;
    std::function<void()> run;
  };

  static void free_call(gpointer data) { delete static_cast<Call*>(data); }

  static gboolean on_tick(gpointer data) {
    static_cast<Call*>(data)->run();
    return G_SOURCE_CONTINUE;
  }

  // A descriptor that hangs up or fails is no longer watched: it would be reported without end.
  static gboolean on_fd(gint, GIOCondition condition, gpointer data) {
    auto* call = static_cast<Call*>(data);
    // Input is handled before the hang-up test, as both can be reported together and the last
    // bytes would otherwise be lost.
    if ((condition & G_IO_IN) != 0) call->run();
    if ((condition & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) == 0) return G_SOURCE_CONTINUE;
    // The entry goes with the source, so a later cancel finds nothing and passes GLib no dead id.
    // If run has already cancelled this source, the erase does nothing.
    call->loop->sources_.erase(call->source);
    return G_SOURCE_REMOVE;
  }

  Source last_ = 0;
  std::unordered_map<Source, guint> sources_;
};

}  // namespace

std::shared_ptr<EventLoop> make_plugin_event_loop() { return std::make_shared<GlibEventLoop>(); }

void install_plugin_event_loop() { native_engine::plugins::set_event_loop(make_plugin_event_loop()); }

}  // namespace harmalux_app

#include "platform/desktop/main_thread.h"

#include <glib.h>

#include <atomic>
#include <memory>

namespace native_engine::platform {
namespace {

std::atomic<bool> closed{false};

gboolean run_task(gpointer data) {
  (*static_cast<MainTask*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<MainTask*>(data); }

}  // namespace

std::expected<void, std::string> post_to_main(MainTask task) {
  if (closed.load()) return std::unexpected("the event loop has ended");
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new MainTask(std::move(task)), free_task);
  return {};
}

void close_main_queue() { closed.store(true); }

}  // namespace native_engine::platform

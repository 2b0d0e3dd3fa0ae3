#include "platform/desktop/main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace native_engine::platform {
namespace {

// Tasks wait here until the main loop takes them. They never run on the posting thread, not even
// when it could take the main context (as any thread can before the loop runs), and what is still
// queued when the loop ends is dropped, so whoever waits for a task's result is woken.
struct Queue {
  std::mutex mutex;
  std::deque<MainTask> tasks;
  bool scheduled = false;  // an idle source is attached and will take the queue
  bool closed = false;
};

// Never destroyed: threads may still post while the process ends.
Queue& queue() {
  static Queue* const made = new Queue;
  return *made;
}

gboolean run_tasks(gpointer) {
  std::deque<MainTask> batch;
  {
    const std::scoped_lock lock(queue().mutex);
    batch.swap(queue().tasks);
    queue().scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<void, std::string> post_to_main(MainTask task) {
  Queue& q = queue();
  const std::scoped_lock lock(q.mutex);
  if (q.closed) return std::unexpected("the event loop has ended");
  q.tasks.push_back(std::move(task));
  if (!q.scheduled) {
    q.scheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_tasks, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  return {};
}

void close_main_queue() {
  std::deque<MainTask> dropped;
  {
    const std::scoped_lock lock(queue().mutex);
    queue().closed = true;
    dropped.swap(queue().tasks);
  }
  // Dropped here, unrun, outside the lock: a task's end may post again (and be refused).
}

}  // namespace native_engine::platform

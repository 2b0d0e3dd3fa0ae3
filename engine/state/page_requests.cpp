/*
 * Handles submitted messages one at a time, with `running` marking that some thread is already
 * draining the queue. submit appends under the mutex and starts draining only when nobody else is.
 * drain takes one item under the lock, then handles it and calls its Done with the lock released,
 * so a Done may submit again.
 */
#include "engine/state/page_requests.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace native_engine::state {

struct PageRequests::Queue {
  struct Item {
    protocol::ClientMessage message;
    Done done;
  };

  std::shared_ptr<Shared> shared;
  Post blocking;
  std::mutex mutex;
  std::deque<Item> items;
  bool running = false;

  // Handles queued items in order. On the submitting thread it stops at the first that may block
  // and hands the rest to the blocking executor.
  static void drain(const std::shared_ptr<Queue>& queue, bool on_blocking_thread) {
    while (true) {
      std::optional<Item> item;
      {
        const std::scoped_lock lock(queue->mutex);
        if (queue->items.empty()) {
          // Cleared under the same lock as the empty check: a concurrent submit either adds its
          // item before the check or finds `running` false and drains itself.
          queue->running = false;
          return;
        }
        if (!on_blocking_thread && blocks(queue->items.front().message)) {
          // `running` stays true across the handover, so later submits just append and order
          // holds. The captured pointer keeps the queue alive if its PageRequests is destroyed
          // first.
          queue->blocking([queue] { drain(queue, true); });
          return;
        }
        item.emplace(std::move(queue->items.front()));
        queue->items.pop_front();
      }
      Answer answer = queue->shared->handle(std::move(item->message));
      if (answer && *answer) queue->blocking([shared = queue->shared] { shared->rebuild_project(); });
      if (item->done) item->done(std::move(answer));
    }
  }
};

PageRequests::PageRequests(std::shared_ptr<Shared> shared, Post blocking)
    : queue_(std::make_shared<Queue>()) {
  queue_->shared = std::move(shared);
  queue_->blocking = std::move(blocking);
}

void PageRequests::submit(protocol::ClientMessage message, Done done) {
  {
    const std::scoped_lock lock(queue_->mutex);
    queue_->items.push_back({std::move(message), std::move(done)});
    if (queue_->running) return;
    queue_->running = true;
  }
  Queue::drain(queue_, false);
}

}  // namespace native_engine::state

#pragma once
// One page's requests, handled in the order the page sent them. Requests that may block (plugin
// scans, calls that wait for the main thread) run on the blocking executor, and so does every
// request queued behind one; the others run at once on the submitting thread.

#include <functional>
#include <memory>

#include "engine/protocol/client_message.h"
#include "engine/state/retired.h"
#include "engine/state/shared.h"

namespace native_engine::state {

class PageRequests {
 public:
  // Receives the answer on the thread that handled the request.
  using Done = std::function<void(Answer)>;

  PageRequests(std::shared_ptr<Shared> shared, Post blocking);

  // An answer that asks for a rebuild also starts one on the blocking executor, not awaited.
  void submit(protocol::ClientMessage message, Done done);

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace native_engine::state

#pragma once
// An unbounded channel of empty messages: senders never block, the receiver waits with a limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace native_engine::midi {

class WakeChannel {
 public:
  void send() {
    {
      std::scoped_lock hold(mutex_);
      ++pending_;
    }
    ready_.notify_one();
  }

  // Takes one message and returns true, or returns false after the limit without one.
  bool receive_for(std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex_);
    if (!ready_.wait_for(hold, limit, [&] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::uint64_t pending_ = 0;
};

}  // namespace native_engine::midi

#pragma once
// The lock around state that the audio thread only ever tries to take (automation tables, plain
// ranges, the parameter ring's producer end). Trying costs one atomic exchange and letting go one
// store, where a system mutex pays two library calls and an atomic operation each way: the audio
// thread takes two of these per automated value. Every holder keeps it for a few short steps, so a
// waiter, which is never the audio thread, spins briefly and then gives up its time slice.

#include <atomic>
#include <thread>

namespace native_engine::plugins::vst3 {

class TryLock {
 public:
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }

  void lock() {
    unsigned spins = 0;
    while (!try_lock()) {
      // Reading until it looks free keeps the waiter off the holder's cache line.
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }

  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace native_engine::plugins::vst3

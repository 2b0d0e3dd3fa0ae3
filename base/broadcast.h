#pragma once
// Bounded broadcast channel: every receiver sees every message sent while it exists. A receiver that
// falls more than `capacity` messages behind loses the oldest ones; `lagged` tells how many.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace harmalux {

template <typename T>
class Broadcast {
  struct State {
    std::mutex lock;
    std::size_t capacity;
    std::deque<T> messages;     // the newest `capacity` messages
    std::uint64_t first = 0;    // sequence number of messages.front()
    std::vector<std::weak_ptr<std::function<void()>>> wakers;
  };

 public:
  class Receiver {
   public:
    // The next message, or nothing when this receiver has seen them all. Messages this receiver
    // fell too far behind to see are skipped and counted in `lagged`.
    std::optional<T> try_recv() {
      std::scoped_lock hold(state_->lock);
      if (next_ < state_->first) {
        lagged_ += state_->first - next_;
        next_ = state_->first;
      }
      const std::uint64_t end = state_->first + state_->messages.size();
      if (next_ >= end) return std::nullopt;
      return state_->messages[static_cast<std::size_t>(next_++ - state_->first)];
    }

    // Messages skipped so far because this receiver was too far behind.
    std::uint64_t lagged() const { return lagged_; }

    // Called (on the sender's thread, outside the channel's lock) after every send.
    void on_send(std::function<void()> waker) {
      waker_ = std::make_shared<std::function<void()>>(std::move(waker));
      std::scoped_lock hold(state_->lock);
      state_->wakers.push_back(waker_);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_;
    std::uint64_t lagged_ = 0;
    std::shared_ptr<std::function<void()>> waker_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
  }

  void send(T message) {
    std::vector<std::shared_ptr<std::function<void()>>> wake;
    {
      std::scoped_lock hold(state_->lock);
      state_->messages.push_back(std::move(message));
      if (state_->messages.size() > state_->capacity) {
        state_->messages.pop_front();
        ++state_->first;
      }
      auto& wakers = state_->wakers;
      std::erase_if(wakers, [](const auto& w) { return w.expired(); });
      for (const auto& w : wakers) {
        if (auto f = w.lock()) wake.push_back(std::move(f));
      }
    }
    for (const auto& f : wake) (*f)();
  }

  // A receiver that sees messages sent from now on.
  Receiver subscribe() {
    std::scoped_lock hold(state_->lock);
    return Receiver(state_, state_->first + state_->messages.size());
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace harmalux

#pragma once
// An unbounded many-to-one channel between ordinary threads (never the audio thread): senders are
// copied freely; the receiver sees the channel closed once every sender is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace native_engine::audio {

namespace detail {

template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or the sender is empty); the item is then dropped.
  bool send(T item) {
    if (!core_) return false;
    {
      const std::scoped_lock lock(core_->mutex);
      if (core_->receiver_gone) return false;
      core_->items.push_back(std::move(item));
    }
    core_->arrived.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!core_) return;
    const std::scoped_lock lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    {
      const std::scoped_lock lock(core_->mutex);
      --core_->senders;
    }
    core_->arrived.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  struct Received {
    std::optional<T> item;  // none: timed out, or closed
    bool closed = false;    // empty and every sender gone
  };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  // The receiver replaced here is gone: its senders learn it.
  Receiver& operator=(Receiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Receiver() {
    if (!core_) return;
    const std::scoped_lock lock(core_->mutex);
    core_->receiver_gone = true;
  }

  Received receive_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(core_->mutex);
    core_->arrived.wait_for(lock, wait, [this] { return !core_->items.empty() || core_->senders == 0; });
    return take(lock);
  }

  Received try_receive() {
    std::unique_lock lock(core_->mutex);
    return take(lock);
  }

 private:
  Received take(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return {std::nullopt, core_->senders == 0};
    Received received{std::move(core_->items.front()), false};
    core_->items.pop_front();
    return received;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
struct ChannelEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <typename T>
ChannelEnds<T> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace native_engine::audio

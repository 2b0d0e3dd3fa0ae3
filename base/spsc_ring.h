#pragma once
// Lock-free single-producer single-consumer ring. The two ends are separate objects so that each can
// move to the thread that uses it; neither allocates after the ring is made.

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace harmalux {

namespace detail {

template <typename T>
class SpscRingCore {
 public:
  explicit SpscRingCore(std::size_t capacity)
      : capacity_(capacity), slots_(std::make_unique<Slot[]>(capacity + 1)) {}

  ~SpscRingCore() {
    while (pop()) {
    }
  }

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return tail >= head ? tail - head : tail + capacity_ + 1 - head;
  }

  // Moves the item in when there is room; a full ring leaves it with the caller.
  bool push(T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t next = advance(tail);
    // Acquire pairs with the consumer's release of head_: the slot is free to reuse.
    if (next == head_.load(std::memory_order_acquire)) return false;
    new (slots_[tail].bytes) T(std::move(item));
    tail_.store(next, std::memory_order_release);
    return true;
  }

// GCC 12 takes the slot's placement-new storage for uninitialised when T is a variant holding
// pointers (a false positive that breaks -Werror builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
  std::optional<T> pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // Acquire pairs with the producer's release of tail_: the slot's item is fully written.
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    T* slot = std::launder(reinterpret_cast<T*>(slots_[head].bytes));
    std::optional<T> item(std::move(*slot));
    slot->~T();
    head_.store(advance(head), std::memory_order_release);
    return item;
  }
#pragma GCC diagnostic pop

  std::size_t free_slots() const { return capacity_ - size(); }

  std::size_t push_slice(std::span<const T> items)
    requires std::is_trivially_copyable_v<T>
  {
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t used = tail >= head ? tail - head : tail + capacity_ + 1 - head;
    const std::size_t count = std::min(items.size(), capacity_ - used);
    for (std::size_t i = 0; i < count; ++i) {
      new (slots_[tail].bytes) T(items[i]);
      tail = advance(tail);
    }
    tail_.store(tail, std::memory_order_release);
    return count;
  }

  std::size_t pop_slice(std::span<T> out)
    requires std::is_trivially_copyable_v<T>
  {
    std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    std::size_t count = 0;
    while (count < out.size() && head != tail) {
      out[count++] = *std::launder(reinterpret_cast<T*>(slots_[head].bytes));
      head = advance(head);
    }
    head_.store(head, std::memory_order_release);
    return count;
  }

 private:
  struct Slot {
    alignas(T) std::byte bytes[sizeof(T)];
  };

  std::size_t advance(std::size_t index) const { return index == capacity_ ? 0 : index + 1; }

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;  // one spare slot tells full from empty
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace detail

template <typename T>
class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<detail::SpscRingCore<T>> core) : core_(std::move(core)) {}

  // Whether the item went in. A refused item is left as it was: an lvalue stays the caller's to keep
  // or to drop, a temporary is dropped.
  [[nodiscard]] bool push(T& item) { return core_->push(item); }
  [[nodiscard]] bool push(T&& item) { return core_->push(item); }
  std::size_t push_slice(std::span<const T> items) { return core_->push_slice(items); }
  std::size_t free_slots() const { return core_->free_slots(); }
  std::size_t capacity() const { return core_->capacity(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::SpscRingCore<T>> core_;
};

template <typename T>
class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<detail::SpscRingCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> try_pop() { return core_->pop(); }
  std::size_t pop_slice(std::span<T> out) { return core_->pop_slice(out); }
  std::size_t size() const { return core_->size(); }
  bool empty() const { return core_->size() == 0; }
  std::size_t capacity() const { return core_->capacity(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::SpscRingCore<T>> core_;
};

template <typename T>
struct RingEnds {
  RingProducer<T> producer;
  RingConsumer<T> consumer;
};

// A ring with room for `capacity` items.
template <typename T>
RingEnds<T> make_spsc_ring(std::size_t capacity) {
  auto core = std::make_shared<detail::SpscRingCore<T>>(capacity);
  return {RingProducer<T>(core), RingConsumer<T>(core)};
}

}  // namespace harmalux

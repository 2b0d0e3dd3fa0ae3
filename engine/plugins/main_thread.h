#pragma once
// Plugin instances are created, queried, restored and taken down on the process's main thread,
// where the app's event loop runs. on_main carries work there and waits for its result, except when
// no runner is installed yet, when the caller is the main thread, or when it is the audio thread
// (which never waits): then the work runs at once on the calling thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace native_engine::plugins {

// Runs once; dropping it unrun frees what it holds.
using Job = std::move_only_function<void()>;
// Given a job, arranges for it to run once on the main thread, or drops it when the main thread no
// longer takes work. Called from any thread.
using Runner = std::function<void(Job)>;

// Installs the runner once; a later one is dropped unused.
void set_main_runner(Runner runner);

bool is_main_thread();
bool has_main_runner();

namespace detail {
bool runs_inline();
void post(Job job);

// A channel with room for one value; the job's end closes it when the job goes, run or not.
template <class R>
struct ResultSlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<R> value;
  bool closed = false;
};

template <class R>
class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<ResultSlot<R>> slot) : slot_(std::move(slot)) {}
  ResultSender(ResultSender&&) = default;
  ResultSender& operator=(ResultSender&&) = delete;
  ~ResultSender() {
    if (!slot_) return;
    const std::scoped_lock lock(slot_->mutex);
    slot_->closed = true;
    slot_->changed.notify_all();
  }
  void send(R value) {
    const std::scoped_lock lock(slot_->mutex);
    slot_->value.emplace(std::move(value));
    slot_->changed.notify_all();
  }

 private:
  std::shared_ptr<ResultSlot<R>> slot_;
};
}  // namespace detail

// The work's value, or none when the runner dropped it without running it.
template <class F>
auto on_main(F&& work) -> std::optional<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(!std::is_void_v<R>, "main-thread work returns a value");
  if (detail::runs_inline()) return std::optional<R>(work());
  auto slot = std::make_shared<detail::ResultSlot<R>>();
  detail::post([work = std::decay_t<F>(std::forward<F>(work)), sender = detail::ResultSender<R>(slot)]() mutable {
    sender.send(work());
  });
  std::unique_lock lock(slot->mutex);
  slot->changed.wait(lock, [&] { return slot->value.has_value() || slot->closed; });
  return std::move(slot->value);
}

}  // namespace native_engine::plugins

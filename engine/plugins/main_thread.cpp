#include "engine/plugins/main_thread.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "base/thread.h"

namespace native_engine::plugins {
namespace {

// Written once and never freed, so readers need no lock.
std::atomic<const Runner*> main_runner{nullptr};

}  // namespace

void set_main_runner(Runner runner) {
  auto* fresh = new Runner(std::move(runner));
  const Runner* empty = nullptr;
  // Release pairs with the acquire in post: the runner is whole before anyone sees it.
  if (!main_runner.compare_exchange_strong(empty, fresh, std::memory_order_acq_rel)) delete fresh;
}

bool is_main_thread() { return ::gettid() == ::getpid(); }

bool has_main_runner() { return main_runner.load(std::memory_order_acquire) != nullptr; }

namespace detail {

bool runs_inline() {
  return main_runner.load(std::memory_order_acquire) == nullptr || is_main_thread() || harmalux::is_audio_thread();
}

void post(Job job) { (*main_runner.load(std::memory_order_acquire))(std::move(job)); }

}  // namespace detail
}  // namespace native_engine::plugins

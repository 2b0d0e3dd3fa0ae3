/*
 * Routes the replaced global operator new and delete through one allocate and one release, which
 * count a call when the current thread is marked as the audio thread. The two totals are atomics
 * shared by all threads and only grow, so a scope takes a snapshot at its start and later reports
 * the difference. The size limit is separate: it is thread-local, so it makes allocations fail
 * only on the thread that set it.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/thread.h"

namespace harmalux::testing {
namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> frees{0};
thread_local std::size_t largest_allowed = SIZE_MAX;

void* allocate(std::size_t size, std::size_t alignment) {
  // The check comes before the count, so a refused request is not counted. A request of exactly
  // the limit still passes.
  if (size > largest_allowed) throw std::bad_alloc();
  if (is_audio_thread()) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory below.
  if (size == 0) size = 1;
  // aligned_alloc gets a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
  // Plain new passes 0 and takes the malloc branch.
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  if (is_audio_thread()) frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

AllocCounts audio_thread_alloc_counts() { return {allocations.load(), frees.load()}; }

// The snapshot is taken before the thread is marked.
AudioThreadScope::AudioThreadScope() : start_(audio_thread_alloc_counts()) {
  mark_audio_thread(true);
}

AudioThreadScope::~AudioThreadScope() { mark_audio_thread(false); }

AllocCounts AudioThreadScope::counted() const {
  const AllocCounts now = audio_thread_alloc_counts();
  return {now.allocations - start_.allocations, now.frees - start_.frees};
}

FailLargeAllocations::FailLargeAllocations(std::size_t bytes) { largest_allowed = bytes; }

FailLargeAllocations::~FailLargeAllocations() { largest_allowed = SIZE_MAX; }

}  // namespace harmalux::testing

using harmalux::testing::allocate;
using harmalux::testing::release;

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

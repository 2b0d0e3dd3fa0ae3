#pragma once
// Counts heap allocations and frees made on threads marked as the audio thread
// (harmalux::mark_audio_thread), so tests can prove real-time code never touches the heap.

#include <cstddef>
#include <cstdint>

namespace harmalux::testing {

struct AllocCounts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
};

// Totals since the program started, over all marked threads.
AllocCounts audio_thread_alloc_counts();

// Marks the current thread as the audio thread while it lives and reports what it counted.
class AudioThreadScope {
 public:
  AudioThreadScope();
  ~AudioThreadScope();
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;

  // Allocations and frees on marked threads since this scope began.
  AllocCounts counted() const;

 private:
  AllocCounts start_;
};

// Stands in for exhausted memory: while it lives, every allocation of more than `bytes` on this
// thread throws std::bad_alloc.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t bytes);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}  // namespace harmalux::testing

#include "base/block_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace harmalux {
namespace {

// Blocks double up to this size, so that small documents take little and large ones few blocks.
// From this size on a block is mapped apart in huge pages where the system allows them: a large
// document's first reading then costs a few page faults instead of thousands.
constexpr std::size_t HUGE_BLOCK = std::size_t{2} << 20;

std::byte* map_huge(std::size_t size) {
  // Map one huge page more and cut the ends off, so that the block starts on a huge page.
  const std::size_t mapped = size + HUGE_BLOCK;
  void* area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::byte*>(area);
  const std::size_t head = (HUGE_BLOCK - reinterpret_cast<std::uintptr_t>(start) % HUGE_BLOCK) % HUGE_BLOCK;
  if (head > 0) munmap(start, head);
  if (mapped - head > size) munmap(start + head + size, mapped - head - size);
  madvise(start + head, size, MADV_HUGEPAGE);  // a hint: without huge pages it still works
  return start + head;
}

}  // namespace

void BlockArena::Release::operator()(std::byte* block) const {
  if (size >= HUGE_BLOCK) {
    munmap(block, size);
  } else {
    delete[] block;
  }
}

BlockArena::Block BlockArena::make_block(std::size_t size) {
  if (size >= HUGE_BLOCK) {
    size = (size + HUGE_BLOCK - 1) / HUGE_BLOCK * HUGE_BLOCK;
    return Block(map_huge(size), Release{size});
  }
  return Block(new std::byte[size], Release{size});
}

void BlockArena::expect(std::size_t bytes) { block_size_ = std::clamp(bytes, block_size_, HUGE_BLOCK); }

void* BlockArena::allocate(std::size_t bytes, std::size_t align) {
  const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
  if (next_ != nullptr && pad + bytes <= left_) {
    std::byte* room = next_ + pad;
    next_ = room + bytes;
    left_ -= pad + bytes;
    return room;
  }
  // A large array gets a block of its own and leaves the current block's rest in use.
  if (bytes > HUGE_BLOCK / 4) {
    blocks_.push_back(make_block(bytes));
    return blocks_.back().get();
  }
  while (block_size_ < bytes) block_size_ *= 2;
  blocks_.push_back(make_block(block_size_));
  std::byte* room = blocks_.back().get();  // new[] and mmap align for any plain object
  next_ = room + bytes;
  left_ = block_size_ - bytes;
  block_size_ = std::min(block_size_ * 2, HUGE_BLOCK);
  return room;
}

}  // namespace harmalux

#pragma once
// Storage for many small arrays of plain objects that are all freed together. Each array is one
// copy into the current block; blocks never move, so pointers into them stay valid until the arena
// goes (moving the arena keeps them valid too).

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace harmalux {

class BlockArena {
 public:
  // Sizes the blocks to come for about this many bytes in all, up to the largest block size.
  void expect(std::size_t bytes);

  template <class T>
  requires std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>
  const T* copy(std::span<const T> from) {
    if (from.empty()) return nullptr;
    T* room = static_cast<T*>(allocate(from.size_bytes(), alignof(T)));
    std::uninitialized_copy(from.begin(), from.end(), room);
    return room;
  }

 private:
  struct Release {
    std::size_t size;
    void operator()(std::byte* block) const;
  };
  using Block = std::unique_ptr<std::byte, Release>;
  static Block make_block(std::size_t size);

  void* allocate(std::size_t bytes, std::size_t align);

  std::vector<Block> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_ = 1024;
};

}  // namespace harmalux

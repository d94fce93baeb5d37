// A per-thread cache of the larger blocks that a connection makes once for
// its whole life: the connection itself and its read buffer. The C library
// serves blocks of a few KiB from its general bins, and under a stream of
// short connections making and releasing them costs several times what its
// small-block cache does; kept here, the next connection on the thread
// reuses them.
//
// Blocks of more than 1 KiB and at most 16 KiB are kept in classes of
// powers of two (a block is made at its class's size); others go to the
// heap as usual. A thread keeps at most kKept blocks per class, so a burst
// of connections leaves little behind, and gives them back to the heap when
// it ends. A block may be released on another thread than the one that made
// it: it then joins that thread's cache. Internal to the engine.
#pragma once

#include <cstddef>
#include <new>

namespace HttpEngine {

class BlockCache {
 public:
  static constexpr std::size_t kKept = 16;  // blocks per class and thread

  // A block of at least `size` bytes, aligned as operator new aligns.
  static void* Allocate(std::size_t size);
  // Gives back a block that Allocate made with the same `size`.
  static void Deallocate(void* block, std::size_t size) noexcept;
  // The blocks the calling thread keeps for `size`'s class; 0 for a size
  // that is not kept.
  static std::size_t Kept(std::size_t size) noexcept;
};

// BlockCache as an allocator, for std::allocate_shared and Beast's buffers.
template <class T>
class CachedAllocator {
 public:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have operator new's alignment");
  using value_type = T;

  CachedAllocator() noexcept = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(BlockCache::Allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { BlockCache::Deallocate(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const CachedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace HttpEngine

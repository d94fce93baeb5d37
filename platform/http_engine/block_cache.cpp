#include "platform/http_engine/block_cache.h"

#include <bit>
#include <cstdint>

namespace HttpEngine {
namespace {

// Classes of 2, 4, 8 and 16 KiB. Blocks of at most half the smallest are
// left to the C library's own cache, which is as good for them.
constexpr std::size_t kSmallestClass = 2 * 1024;
constexpr std::size_t kLargestClass = 16 * 1024;
constexpr int kShift = static_cast<int>(std::bit_width(kSmallestClass - 1));  // log2 of the smallest class
constexpr int kClasses = static_cast<int>(std::bit_width(kLargestClass - 1)) - kShift + 1;

// The class of a block of `size` bytes, or -1 when such blocks are not kept.
int ClassOf(std::size_t size) {
  if (size <= kSmallestClass / 2 || size > kLargestClass) return -1;
  return static_cast<int>(std::bit_width(size - 1)) - kShift;
}

std::size_t ClassSize(int index) { return kSmallestClass << index; }

// Trivially destructible, so that it stays usable while the thread ends,
// after the reaper below has emptied it.
struct ThreadCache {
  struct Shelf {
    void* blocks[BlockCache::kKept];
    std::size_t count;
  };
  Shelf shelves[kClasses];
  bool reaperArmed;
  bool ended;  // the thread is ending: nothing more is kept
};
constinit thread_local ThreadCache t_cache{};

// Gives the thread's blocks back to the heap when the thread ends.
struct Reaper {
  ~Reaper() {
    for (auto& shelf : t_cache.shelves) {
      while (shelf.count > 0) ::operator delete(shelf.blocks[--shelf.count]);
    }
    t_cache.ended = true;
  }
};
thread_local Reaper t_reaper;

}  // namespace

void* BlockCache::Allocate(std::size_t size) {
  const int index = ClassOf(size);
  if (index < 0) return ::operator new(size);
  auto& shelf = t_cache.shelves[index];
  if (shelf.count > 0) return shelf.blocks[--shelf.count];
  return ::operator new(ClassSize(index));
}

void BlockCache::Deallocate(void* block, std::size_t size) noexcept {
  const int index = ClassOf(size);
  if (index < 0) return ::operator delete(block);
  auto& shelf = t_cache.shelves[index];
  if (shelf.count == kKept || t_cache.ended) return ::operator delete(block);
  if (!t_cache.reaperArmed) {
    // The first use of the reaper registers its destructor for the thread's end.
    [[maybe_unused]] Reaper* reaper = &t_reaper;
    t_cache.reaperArmed = true;
  }
  shelf.blocks[shelf.count++] = block;
}

std::size_t BlockCache::Kept(std::size_t size) noexcept {
  const int index = ClassOf(size);
  return index < 0 ? 0 : t_cache.shelves[index].count;
}

}  // namespace HttpEngine

#include "platform/http_engine/block_cache.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using HttpEngine::BlockCache;

// Empties the calling thread's cache for `size`'s class.
void Drain(std::size_t size) {
  std::vector<void*> blocks;
  while (BlockCache::Kept(size) > 0) blocks.push_back(BlockCache::Allocate(size));
  for (void* block : blocks) ::operator delete(block);
}

// A released block comes back for any size of its class, whole: the sanitizer
// builds catch a block made smaller than its class.
TEST(BlockCacheTest, AReleasedBlockServesTheNextRequestOfItsClassAtTheClassSize) {
  struct Case {
    std::size_t first, second, classSize;
  };
  for (const Case& c :
       {Case{1025, 2048, 2048}, Case{2049, 3000, 4096}, Case{4097, 8192, 8192}, Case{16 * 1024, 9000, 16 * 1024}}) {
    SCOPED_TRACE(c.first);
    Drain(c.first);
    void* block = BlockCache::Allocate(c.first);
    BlockCache::Deallocate(block, c.first);
    EXPECT_EQ(BlockCache::Kept(c.second), 1u);
    void* again = BlockCache::Allocate(c.second);
    EXPECT_EQ(again, block);
    std::memset(again, 0x5a, c.classSize);
    EXPECT_EQ(BlockCache::Kept(c.first), 0u);
    BlockCache::Deallocate(again, c.second);
    Drain(c.first);
  }
}

TEST(BlockCacheTest, SmallAndLargeBlocksGoToTheHeap) {
  for (std::size_t size : {std::size_t{1}, std::size_t{1024}, std::size_t{16 * 1024 + 1}, std::size_t{1 << 20}}) {
    SCOPED_TRACE(size);
    void* block = BlockCache::Allocate(size);
    std::memset(block, 0x5a, size);
    BlockCache::Deallocate(block, size);
    EXPECT_EQ(BlockCache::Kept(size), 0u);
  }
}

TEST(BlockCacheTest, AThreadKeepsAtMostItsLimitPerClass) {
  constexpr std::size_t kSize = 4096;
  Drain(kSize);
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < BlockCache::kKept + 3; ++i) blocks.push_back(BlockCache::Allocate(kSize));
  for (void* block : blocks) BlockCache::Deallocate(block, kSize);
  EXPECT_EQ(BlockCache::Kept(kSize), BlockCache::kKept);
  EXPECT_EQ(BlockCache::Kept(2048), 0u) << "another class";
  Drain(kSize);
}

// A block released on another thread joins that thread's cache, which gives
// its blocks back to the heap when the thread ends (the leak checker of the
// sanitizer build would report them otherwise).
TEST(BlockCacheTest, ABlockReleasedElsewhereJoinsThatThreadsCacheUntilItEnds) {
  constexpr std::size_t kSize = 8192;
  Drain(kSize);
  void* block = BlockCache::Allocate(kSize);
  std::size_t keptThere = 0;
  std::thread([&] {
    BlockCache::Deallocate(block, kSize);
    BlockCache::Deallocate(BlockCache::Allocate(2048), 2048);
    keptThere = BlockCache::Kept(kSize) + BlockCache::Kept(2048);
  }).join();
  EXPECT_EQ(keptThere, 2u);
  EXPECT_EQ(BlockCache::Kept(kSize), 0u);
}

TEST(BlockCacheTest, TheAllocatorRefusesACountWhoseSizeOverflows) {
  HttpEngine::CachedAllocator<std::uint64_t> allocator;
  EXPECT_THROW(allocator.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

}  // namespace

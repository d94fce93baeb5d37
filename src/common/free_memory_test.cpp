#include "common/free_memory.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// This process's resident bytes.
std::size_t Resident() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Freed blocks that lie between blocks still in use stay resident after
// free(); the call gives their pages back, and the blocks in use keep their
// bytes.
TEST(ReleaseFreeHeapMemoryTest, FreedBlocksBetweenOnesInUseGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep their own heaps";
#endif
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kBlocks = 16384;  // 64 MiB, below the size that gets a mapping of its own
  constexpr std::size_t kKeepEvery = 16;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), static_cast<int>(i % 251), kBlock);
  }
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % kKeepEvery != 0) blocks[i].reset();
  }
  const std::size_t before = Resident();
  Common::ReleaseFreeHeapMemory();
  const std::size_t after = Resident();
  EXPECT_GT(before, after + kBlock * kBlocks / 2) << "resident before " << before << ", after " << after;
  for (std::size_t i = 0; i < kBlocks; i += kKeepEvery) {
    ASSERT_EQ(blocks[i][0], static_cast<char>(i % 251));
    ASSERT_EQ(blocks[i][kBlock - 1], static_cast<char>(i % 251));
  }
}

}  // namespace

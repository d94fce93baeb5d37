#include "server/memory_tuning.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace Http::Server {

namespace {

// glibc's largest accepted mapping threshold on 64-bit processors.
constexpr int kLargestBlockFromHeap = 32 << 20;
constexpr int kFreeMemoryKeptPerHeap = 32 << 20;
// Heaps per processor: what each keeps free is bounded by their number.
constexpr int kHeapsPerProcessor = 2;

}  // namespace

void KeepFreedMemory() {
  // Each setting only saves work: a refusal leaves glibc's default.
  (void)mallopt(M_MMAP_THRESHOLD, kLargestBlockFromHeap);
  (void)mallopt(M_TRIM_THRESHOLD, kFreeMemoryKeptPerHeap);
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  (void)mallopt(M_ARENA_MAX, kHeapsPerProcessor * processors);
}

}  // namespace Http::Server

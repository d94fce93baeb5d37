// The live counters of one engine-backed archive session: each engine-backed
// writer, reader and stream counts itself up when made and down when gone.
// Shared by the session and everything it makes; changed atomically.
#pragma once

#include <atomic>
#include <cstdint>

namespace ArchiveServer {

struct KelvetStatistics {
  std::atomic<std::uint64_t> itemWriters{0};
  std::atomic<std::uint64_t> singleItemsReaders{0};
  std::atomic<std::uint64_t> childrenItemsReaders{0};
  std::atomic<std::uint64_t> outputStreams{0};
  std::atomic<std::uint64_t> inputStreams{0};
  std::atomic<std::uint64_t> dataReaders{0};
};

// Counts one object of a kind for as long as it lives.
class StatisticsCount {
 public:
  explicit StatisticsCount(std::atomic<std::uint64_t>* counter) : counter_(counter) {
    if (counter_) counter_->fetch_add(1);
  }
  ~StatisticsCount() {
    if (counter_) counter_->fetch_sub(1);
  }
  StatisticsCount(const StatisticsCount&) = delete;
  StatisticsCount& operator=(const StatisticsCount&) = delete;

 private:
  std::atomic<std::uint64_t>* counter_;
};

}  // namespace ArchiveServer

// How many connections each worker serves. A worker that accepts a client
// serves it itself unless another worker serves clearly fewer, in which case
// that one gets it: a burst of clients would otherwise go mostly to whichever
// worker woke first, and stay there. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace HttpEngine {

class WorkerLoads {
 public:
  // A worker's count of one connection, from its acceptance to its end.
  class Share {
   public:
    Share() = default;
    explicit Share(std::atomic<int>& count) : count_(&count) { count_->fetch_add(1, std::memory_order_relaxed); }
    Share(Share&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        Release();
        count_ = other.count_;
        other.count_ = nullptr;
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { Release(); }

   private:
    void Release() {
      if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
      count_ = nullptr;
    }
    std::atomic<int>* count_ = nullptr;
  };

  // A hand-over wakes the other worker, so it is made only for a difference
  // larger than this.
  static constexpr int kSlack = 2;

  explicit WorkerLoads(std::size_t workers) : workers_(workers), counts_(new Counter[workers]) {}

  // The worker to serve a client that `accepter` accepted: `accepter`, unless
  // the least loaded worker serves more than kSlack fewer connections.
  std::size_t Choose(std::size_t accepter) const {
    const int own = Count(accepter);
    std::size_t least = accepter;
    int fewest = own;
    for (std::size_t i = 0; i < workers_; ++i) {
      const int count = Count(i);
      if (count < fewest) {
        fewest = count;
        least = i;
      }
    }
    return own - fewest > kSlack ? least : accepter;
  }

  // Counts a connection for `worker` while the share lives.
  Share Take(std::size_t worker) { return Share(counts_[worker].count); }
  int Count(std::size_t worker) const { return counts_[worker].count.load(std::memory_order_relaxed); }
  // All workers' connections, those still on their way to their worker included.
  std::size_t Total() const {
    int total = 0;
    for (std::size_t i = 0; i < workers_; ++i) total += Count(i);
    return total > 0 ? static_cast<std::size_t>(total) : 0;
  }

 private:
  // A cache line each: a worker changes its own count with every connection.
  struct alignas(64) Counter {
    std::atomic<int> count{0};
  };

  std::size_t workers_;
  std::unique_ptr<Counter[]> counts_;
};

}  // namespace HttpEngine

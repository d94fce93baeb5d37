// The connections that wait for a request with nothing in progress, per
// worker and longest idle first, so that a server out of connections (at its
// cap, or at the open-file limit) can close the one idle longest to admit a
// new client instead of leaving the client in the backlog until some idle
// connection times out. A connection is idle from the moment it waits for the
// first byte of a request (a new client's first, a kept-alive client's next)
// until that byte arrives or it closes; one with a request in hand, an answer
// being written or a close under way never is.
//
// A worker's queue is used on that worker's thread only: its connections join
// and leave it there, and a close is posted there. Only the time since which
// the queue's first connection has been idle is read by other threads, so
// that the accepting worker can choose the worker whose connection has been
// idle longest. Internal to the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace HttpEngine {

// What an idle queue needs of a connection.
class IdleConnection {
 public:
  // Closes the connection at once, on its worker's thread, to free its place
  // for a new client. Called after it left its queue.
  virtual void CloseIdle() = 0;

 protected:
  ~IdleConnection() = default;

 private:
  friend class IdleQueue;
  // Its neighbours in its worker's queue, on that worker's thread.
  IdleConnection* previous_ = nullptr;
  IdleConnection* next_ = nullptr;
  std::int64_t since_ = 0;
  bool queued_ = false;
};

// One worker's idle connections, oldest first.
class alignas(64) IdleQueue {
 public:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  // Queues `connection` last, idle since `now` (steady milliseconds); no
  // effect when it is queued already.
  void Join(IdleConnection& connection, std::int64_t now);
  // Takes `connection` out of the queue; no effect when it is not queued.
  void Leave(IdleConnection& connection);
  // Closes the connection idle longest; false when none is idle.
  bool CloseLongestIdle();
  // Since when the first connection has been idle; kNone when none is. Any thread.
  std::int64_t OldestSince() const { return oldest_.load(std::memory_order_relaxed); }

 private:
  void Publish() { oldest_.store(first_ ? first_->since_ : kNone, std::memory_order_relaxed); }

  IdleConnection* first_ = nullptr;
  IdleConnection* last_ = nullptr;
  std::atomic<std::int64_t> oldest_{kNone};
};

// Every worker's queue.
class IdleQueues {
 public:
  explicit IdleQueues(std::size_t workers) : workers_(workers), queues_(new IdleQueue[workers]) {}
  IdleQueue& Of(std::size_t worker) { return queues_[worker]; }
  // The worker whose queue holds the connection idle longest; none when no
  // connection is idle. Any thread.
  std::optional<std::size_t> LongestIdleWorker() const;

 private:
  std::size_t workers_;
  std::unique_ptr<IdleQueue[]> queues_;
};

}  // namespace HttpEngine

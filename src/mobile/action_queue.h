// Action queues: run the work of HTTP requests one item after another.
//
// SimpleActionQueue is an unbounded queue without a thread and without a
// mutex: the thread that pushes into an idle queue starts the item there and
// then, and the thread that reports the completion of the running item passes
// it on to the item's handler and starts the next item before OnComplete
// returns. (A completion reported from inside the starting call itself is
// passed on at once, and the next item starts when that call has returned, so
// a run of items that complete at once does not deepen the stack.) An action
// whose Perform throws counts as completed with that error. Items complete in
// the order pushed; at most one runs at a time.
//
// CreateActionQueue adds a byte budget (LimitedQueue, http/session.h): a push
// whose size does not fit into what is left is refused and charges nothing;
// an admitted item's size is given back when the queue releases the item
// after its completion.
//
// An admitted item keeps its budgeted queue alive until the item has been
// released, so the queue outlives the work of every request in it.
//
// Destroying a SimpleActionQueue starts nothing more: each waiting item that
// never ran is cancelled (when its action is also a job) and its handler told
// 0x4000F "Canceled.", so no request is left without an answer. The running
// item owes its own completion and must not report it after the queue went.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "concurrency/async_job.h"
#include "http/session.h"

namespace ArchiveServer {

class Queue {
 public:
  virtual ~Queue() = default;
  // Appends without a limit; starts the item when the queue was idle.
  virtual void Push(LimitedQueue::Item item) = 0;
};

namespace Async {

class SimpleActionQueue : public Queue, private Http::Async::ActionHandler {
 public:
  SimpleActionQueue() = default;
  ~SimpleActionQueue() override;

  void Push(LimitedQueue::Item item) override;

 private:
  struct Node;

  // The running item's one completion.
  void OnComplete(Common::Error error) override;
  // Starts front items until one is running or the queue is idle.
  void StartFront();
  // Frees the front node; true when another node has become the front.
  bool RemoveFront();

  std::atomic<Node*> head_{nullptr};
  std::atomic<Node*> tail_{nullptr};
};

}  // namespace Async

// A queue with its own budget of `budget` bytes.
std::shared_ptr<LimitedQueue> CreateActionQueue(std::uint64_t budget = Http::kActionQueueBudget);

}  // namespace ArchiveServer

// TaskBarrier joins a group of tasks: it counts the completions of the tasks
// registered with it and fires once it has been finalized (Execute) and the
// last of them has completed. Firing hands its observers on to a next barrier
// and finalizes that one; or pushes a continuation task into the queue (front
// for position 0, ignoring the limit) and hands its observers on to it; or,
// with neither, tells its own observers. The barrier knows its queue weakly:
// a continuation whose queue is gone is dropped and the observers told at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "concurrency/task.h"

namespace AppBackup::Concurrency {

class TaskQueue;
class SyncHelper;

class TaskBarrier : public TaskObserverChain, public TaskObserver, public std::enable_shared_from_this<TaskBarrier> {
 public:
  explicit TaskBarrier(std::weak_ptr<TaskQueue> queue);
  ~TaskBarrier() override;

  // Registers a task (or another chain) whose completion this barrier waits
  // for; before that task is queued.
  void Register(TaskObserverChain& chain);
  // The task pushed when the barrier fires; the queue is held until then.
  void SetContinuation(std::shared_ptr<Task> continuation, int position);
  // The barrier finalized when this one fires; takes this one's observers.
  void SetNextBarrier(std::shared_ptr<TaskBarrier> next);

  void OnTaskCompleted() override;
  // Finalizes the barrier; a second call is the assertion error "!wasFinalized".
  void Execute();

 private:
  void Fire();

  std::weak_ptr<TaskQueue> queue_;
  int position_ = 0;
  std::shared_ptr<Task> continuation_;
  std::unique_ptr<SyncHelper> hold_;
  std::shared_ptr<TaskBarrier> next_;
  std::atomic<std::uint64_t> pending_{1};
  std::atomic<std::uint64_t> wasFinalized_{0};
};

// A barrier together with the position for its continuation.
class TaskBarrierPusher {
 public:
  TaskBarrierPusher(std::weak_ptr<TaskQueue> queue, int position);

  const std::shared_ptr<TaskBarrier>& GetBarrier() const { return barrier_; }
  int GetPosition() const { return position_; }

 private:
  std::weak_ptr<TaskQueue> queue_;
  int position_;
  std::shared_ptr<TaskBarrier> barrier_;
};

}  // namespace AppBackup::Concurrency

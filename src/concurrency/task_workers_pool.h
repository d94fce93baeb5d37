// TaskWorkersPool: runs the tasks of one task queue on worker threads. Its
// labor contractor hires workers up to WorkersCount: all at start, or (with
// RetireIdleWorkers) when the queue reports an overload, letting a worker go
// after an idle wait. The pool stops when its queue shuts down and tells its
// stop listeners once, when the last worker has left. Destroying a pool whose
// queue still runs terminates the queue with 0x15D0321 "The pool with task
// workers has been forced to stop." and waits for every worker to leave, so
// its last owner must not be one of its own tasks.
//
// Lock order: pool mutex, contractor mutex, then the queue's spin locks.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/mutex.h"
#include "concurrency/callback_holder.h"
#include "concurrency/task_callbacks.h"
#include "concurrency/task_queue.h"
#include "concurrency/task_workflow_settings.h"

namespace AppBackup::Concurrency {

inline constexpr std::uint32_t kErrorPoolForcedStop = 0x015D0321;

class LaborContractor;

class TaskWorkersPool {
 public:
  // WorkersCount 0 and a null queue are assertion errors.
  static std::shared_ptr<TaskWorkersPool> Create(std::shared_ptr<TaskQueue> queue,
                                                 const SimpleTaskWorkflowSettings& settings);
  ~TaskWorkersPool();

  // Restarts a shut-down queue and hires workers; nothing when started.
  void Start();
  // Waits until the queue has shut down (it does not stop the queue), then
  // until every worker has left. Returns at once for a pool never started.
  void Stop();
  CallbackRegistrationPtr AddStoppedListener(std::weak_ptr<TaskWorkersPoolStoppedCallback> listener);

  // The workers alive now.
  std::size_t GetWorkerCount() const;

 private:
  class ShutdownWatch;

  TaskWorkersPool(std::shared_ptr<TaskQueue> queue, std::shared_ptr<LaborContractor> contractor);
  void DoStart() REQUIRES(mutex_);

  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<LaborContractor> contractor_;
  // The queue's shutdown listener; never the pool itself (see ShutdownWatch).
  const std::shared_ptr<ShutdownWatch> watch_;
  CallbackRegistrationPtr shutdownRegistration_ GUARDED_BY(mutex_);
  Common::Mutex mutex_;
};

}  // namespace AppBackup::Concurrency

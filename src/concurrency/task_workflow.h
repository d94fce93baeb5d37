// Task workflows: the one object through which the system runs tasks in the
// background. SimpleTaskWorkflow owns a task queue and a workers pool that
// runs the queue's tasks. While started it keeps a hold on its queue (one
// active pseudo-task), so the queue does not shut itself down when it runs
// empty; releasing the hold lets the queue shut down once nothing is queued
// and nothing runs.
//
// Stop runs the queued work to its end, then takes the workers away and waits
// for them. Terminate throws the queued work away, cancels the running work,
// records the error, tells the termination listeners and returns at once; a
// terminated workflow cannot be started again.
//
// Start, Stop, Terminate, ReleaseSyncHelper and the destructor must not run
// concurrently with each other; pushes may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/optional.h"
#include "concurrency/callback_holder.h"
#include "concurrency/task.h"
#include "concurrency/task_callbacks.h"
#include "concurrency/task_workflow_settings.h"

namespace AppBackup::Concurrency {

class TaskQueue;
class TaskWorkersPool;
class TaskBarrier;
class TaskBarrierPusher;

class TaskWorkflowControl {
 public:
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual CallbackRegistrationPtr AddStoppedListener(std::weak_ptr<TaskWorkersPoolStoppedCallback> listener) = 0;
  virtual CallbackRegistrationPtr AddTerminationListener(std::weak_ptr<TaskQueueTerminationCallback> listener) = 0;
  virtual void Terminate(const Common::Error& error) = 0;
  virtual Common::Error GetTerminationError() = 0;
  virtual void ReleaseSyncHelper() = 0;
  virtual void WaitUntilEmpty() = 0;
  virtual ~TaskWorkflowControl() = default;
};

class TaskWorkflow : public TaskWorkflowControl {
 public:
  // Position 0 puts the task at the front (it runs before every queued task),
  // any other at the back. False when nothing was queued. On a full queue
  // PushTask waits, ForcePushTask ignores the limit, TryPushTask gives up.
  virtual bool PushTask(const std::shared_ptr<Task>& task, int position) = 0;
  virtual bool ForcePushTask(const std::shared_ptr<Task>& task, int position) = 0;
  virtual bool TryPushTask(const std::shared_ptr<Task>& task, int position) = 0;
  virtual std::shared_ptr<TaskBarrier> CreateBarrier() = 0;
  virtual std::unique_ptr<TaskBarrierPusher> CreateBarrier(int position) = 0;
};

// A hold on a queue: counts as one active task until released. Known by a
// plain pointer (the owner outlives it) or by a weak reference (released
// without effect once the queue is gone).
class SyncHelper {
 public:
  explicit SyncHelper(TaskQueue* queue) : queue_(queue) {}
  explicit SyncHelper(std::weak_ptr<TaskQueue> queue) : weakQueue_(std::move(queue)) {}
  SyncHelper(const SyncHelper&) = delete;
  SyncHelper& operator=(const SyncHelper&) = delete;
  ~SyncHelper() { Release(); }

  // Returns the hold once; never throws.
  void Release() noexcept;
  // Null while the hold is in force; then whether the queue still ran.
  const Core::Optional<bool>& GetResult() const { return result_; }

 private:
  TaskQueue* queue_ = nullptr;
  std::weak_ptr<TaskQueue> weakQueue_;
  Core::Optional<bool> result_;
};

class SimpleTaskWorkflow : public TaskWorkflow {
 public:
  explicit SimpleTaskWorkflow(const SimpleTaskWorkflowSettings& settings);
  ~SimpleTaskWorkflow() override;

  void Start() override;
  void Stop() override;
  CallbackRegistrationPtr AddStoppedListener(std::weak_ptr<TaskWorkersPoolStoppedCallback> listener) override;
  CallbackRegistrationPtr AddTerminationListener(std::weak_ptr<TaskQueueTerminationCallback> listener) override;
  void Terminate(const Common::Error& error) override;
  Common::Error GetTerminationError() override;
  void ReleaseSyncHelper() override;
  void WaitUntilEmpty() override;

  bool PushTask(const std::shared_ptr<Task>& task, int position) override;
  bool ForcePushTask(const std::shared_ptr<Task>& task, int position) override;
  bool TryPushTask(const std::shared_ptr<Task>& task, int position) override;
  std::shared_ptr<TaskBarrier> CreateBarrier() override;
  std::unique_ptr<TaskBarrierPusher> CreateBarrier(int position) override;

  // Runs the task on this thread when the queue is idle (see
  // TaskQueue::RunOrPushTask), else pushes it as ForcePushTask does.
  [[nodiscard]] bool RunOrForcePushTask(const std::shared_ptr<Task>& task, int position);

  bool IsStarted() const { return started_->load() != 0; }
  // For tests and statistics.
  const std::shared_ptr<TaskQueue>& GetQueue() const { return queue_; }
  std::size_t GetWorkerCount() const;

 private:
  class StopCallback;

  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<TaskWorkersPool> pool_;
  std::unique_ptr<SyncHelper> hold_;
  // Shared with the stop listener, which a stopping worker may still be
  // calling while the workflow goes.
  std::shared_ptr<std::atomic<std::uint64_t>> started_;
  std::shared_ptr<StopCallback> stopCallback_;
  CallbackRegistrationPtr stopRegistration_;
  bool terminated_ = false;
};

}  // namespace AppBackup::Concurrency

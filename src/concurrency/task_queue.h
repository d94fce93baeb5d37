// TaskQueue: the queue of one task workflow. Producers push tasks; workers
// take them from the front, run them and finish them. On top of the blocking
// deque the queue counts the tasks taken and not yet finished ("active"; also
// the holds, pseudo-tasks that keep a running workflow's queue alive), so that
// it can cancel them when it is terminated and tell when it has become idle.
//
// A queue with nothing queued, nothing active and nobody waiting for room
// shuts itself down. Signals: Empty (once; latched at construction, re-armed
// when a task arrives at an idle queue), Overloaded (repeating: more queued
// tasks, up to the limit, than waiting workers), Shutdown (once) and
// Termination (once); Restart re-arms the last two.
//
// RunOrPushTask lets the caller's thread run a task itself when the queue is
// idle (nothing queued, no task taken; holds aside), as a worker would: the
// task counts as taken, Terminate cancels it, a failure terminates the queue,
// and no worker takes a task until it has finished, so that tasks pushed
// meanwhile run after it exactly as behind a worker's task.
//
// The deque's spin lock guards every count; holders are signalled and tasks
// cancelled only after it has been released.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "common/error.h"
#include "common/optional.h"
#include "concurrency/async_deque.h"
#include "concurrency/callback_holder.h"
#include "concurrency/task.h"
#include "concurrency/task_callbacks.h"

namespace AppBackup::Concurrency {

class TaskQueue;

namespace Detail {
struct ActiveTaskEntry {
  Task* task = nullptr;
  std::weak_ptr<Task> weak;
};
using ActiveTaskList = std::list<ActiveTaskEntry>;
}  // namespace Detail

// A worker's record of one take. Destroying a record that still has to be
// finished finishes it without running the task.
class AcquiredTask {
 public:
  explicit AcquiredTask(TaskQueue* queue) : queue_(queue) {}
  AcquiredTask(const AcquiredTask&) = delete;
  AcquiredTask& operator=(const AcquiredTask&) = delete;
  ~AcquiredTask();

  // Runs the taken task (a skipped one is not run) and finishes it. False when
  // nothing was taken, when the task failed (the queue is then terminated with
  // its error) or when the queue has shut down.
  bool Execute();

  bool WasTaken() const { return result_.IsNull(); }
  const std::shared_ptr<Task>& GetTask() const { return task_; }

 private:
  friend class TaskQueue;
  bool Finish();

  TaskQueue* queue_;
  Core::Optional<bool> result_;
  std::shared_ptr<Task> task_;
  // Taken by RunOrPushTask's caller rather than a worker.
  bool inline_ = false;
  bool hasPosition_ = false;
  Detail::ActiveTaskList::iterator position_;
  std::uint64_t generation_ = 0;
};

class TaskQueue
    : public OnceSignallingCallbackHolder<TaskQueueTerminationCallback,
                                          &TaskQueueTerminationCallback::OnTaskQueueTerminated>,
      public OnceSignallingCallbackHolder<TaskQueueShutdownCallback, &TaskQueueShutdownCallback::OnTaskQueueShutDown>,
      public CallbackHolder<TaskQueueOverloadedCallback, &TaskQueueOverloadedCallback::OnTaskQueueOverloaded>,
      public OnceSignallingCallbackHolder<TaskQueueEmptyCallback, &TaskQueueEmptyCallback::OnTaskQueueEmpty> {
 public:
  using TerminationHolder =
      OnceSignallingCallbackHolder<TaskQueueTerminationCallback, &TaskQueueTerminationCallback::OnTaskQueueTerminated>;
  using ShutdownHolder =
      OnceSignallingCallbackHolder<TaskQueueShutdownCallback, &TaskQueueShutdownCallback::OnTaskQueueShutDown>;
  using OverloadedHolder =
      CallbackHolder<TaskQueueOverloadedCallback, &TaskQueueOverloadedCallback::OnTaskQueueOverloaded>;
  using EmptyHolder = OnceSignallingCallbackHolder<TaskQueueEmptyCallback, &TaskQueueEmptyCallback::OnTaskQueueEmpty>;

  // Push modes.
  static constexpr int kWaitWhenFull = 0;
  static constexpr int kFailWhenFull = 2;
  static constexpr int kIgnoreLimit = 4;
  static constexpr std::uint32_t kWaitForever = AsyncDeque<int>::kWaitForever;

  // Unlimited queue.
  TaskQueue();
  explicit TaskQueue(std::uint64_t limit);
  ~TaskQueue() override;

  // Queues the task: at the front (where the workers take next) when atBack is
  // 0 or mode bit 0 is set, else at the back. False when the queue is full in
  // mode 2, or stopping or shut down. A null task, or a push after the drain
  // began, is an assertion error.
  bool PushTask(const std::shared_ptr<Task>& task, int atBack, int mode);

  // Takes the front task, waiting up to `milliseconds`.
  std::unique_ptr<AcquiredTask> AcquireTask(std::uint32_t milliseconds);

  // When the queue is idle, runs the task on this thread (a cancelled one is
  // skipped, as a worker skips it) and returns true; otherwise pushes it as
  // PushTask does and returns what that returns. False (not run) when the
  // queue is stopping or shut down. A null task is an assertion error.
  [[nodiscard]] bool RunOrPushTask(const std::shared_ptr<Task>& task, int atBack, int mode);

  // A hold counts as an active task until FinishHold.
  void AddHold();
  // Returns a hold; false when the queue has shut down (now or before).
  bool FinishHold();

  // Drops the queued tasks, stores the error (the first one), shuts the queue
  // down, cancels the running tasks and tells the termination listeners. An
  // empty error is an assertion error.
  void Terminate(const Common::Error& error);
  // Back to running after a shutdown; forgets the error.
  void Restart();
  // No error while running; otherwise the stored error.
  Common::Error GetTerminationError();

  CallbackRegistrationPtr AddTerminationListener(std::weak_ptr<TaskQueueTerminationCallback> listener) {
    return TerminationHolder::Register(std::move(listener));
  }
  CallbackRegistrationPtr AddShutdownListener(std::weak_ptr<TaskQueueShutdownCallback> listener) {
    return ShutdownHolder::Register(std::move(listener));
  }
  CallbackRegistrationPtr AddOverloadedListener(std::weak_ptr<TaskQueueOverloadedCallback> listener) {
    return OverloadedHolder::Register(std::move(listener));
  }
  CallbackRegistrationPtr AddEmptyListener(std::weak_ptr<TaskQueueEmptyCallback> listener) {
    return EmptyHolder::Register(std::move(listener));
  }

  // Whether the queue is stopping or shut down; `completeShutdown` completes
  // a pending shutdown first.
  bool IsStopped(bool completeShutdown);
  // Queued tasks, for tests and statistics.
  std::size_t GetQueuedCount();
  // Workers waiting for a task, for tests.
  std::uint64_t GetWaitingCount();

 private:
  friend class AcquiredTask;
  using Lock = AsyncDeque<std::shared_ptr<Task>>::Lock;

  bool FinishActiveTask(bool isHold, AcquiredTask* record);
  // Counts `task` as taken by `record`; a cancelled task is released into
  // `skipped` instead of being recorded. `node` holds one unused list entry.
  void TakeLocked(AcquiredTask& record, std::shared_ptr<Task>&& task, Detail::ActiveTaskList& node,
                  std::shared_ptr<Task>& skipped) REQUIRES(deque_.GetLock());
  // How many of the `queued` tasks (counted up to the limit) no waiting
  // worker will take.
  std::uint64_t OverloadLocked(std::size_t queued) REQUIRES(deque_.GetLock());

  AsyncDeque<std::shared_ptr<Task>> deque_;
  std::int32_t activeTaskCount_ GUARDED_BY(deque_.GetLock()) = 0;
  Detail::ActiveTaskList activeTasks_ GUARDED_BY(deque_.GetLock());
  std::int32_t holdCount_ GUARDED_BY(deque_.GetLock()) = 0;
  // A task runs on RunOrPushTask's caller; the deque is held meanwhile.
  bool inlineRunning_ GUARDED_BY(deque_.GetLock()) = false;
  // Grows at every termination, so that records taken before it no longer
  // touch the active list.
  std::uint64_t generation_ GUARDED_BY(deque_.GetLock()) = 0;
};

}  // namespace AppBackup::Concurrency

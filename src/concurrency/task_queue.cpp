/*
 * Carries tasks from producers to workers through a blocking deque and keeps count of those taken
 * but not finished. PushTask puts a task in, AcquireTask moves it into an AcquiredTask record, and
 * finishing that record leads to FinishActiveTask, which decides whether the queue goes on, has
 * run empty or shuts down. RunOrPushTask can take the same path on the caller's thread without
 * passing the deque. Terminate cuts across it by voiding the counts and cancelling what runs.
 * Decisions are made under the deque's lock, kept in locals and signalled once the lock is
 * released.
 */
#include "concurrency/task_queue.h"

#include <algorithm>
#include <new>

#include "common/disposable.h"
#include "common/error_chain.h"
#include "common/message_catalog.h"
#include "common/trace.h"

namespace AppBackup::Concurrency {
namespace {

// The error that ends a queue whose task failed: the caught failure, or the
// plain task failure when the exception carries no error of its own.
Common::Error CurrentTaskFailure() {
  Common::Error failure;
  // Must run inside a catch handler. An exception thrown by the conversion itself is swallowed,
  // which leaves `failure` a success and so selects the plain task failure below.
  try {
    failure = Common::CurrentExceptionToError();
  } catch (...) {
  }
  if (failure.IsSuccess()) {
    failure = Common::Error(kErrorTaskFailed, Common::GetMessageText(Common::Msg::TaskExecutionFailed), ERROR_LOCATION);
  }
  return failure;
}

}  // namespace

AcquiredTask::~AcquiredTask() {
  // A set result means finished or never taken; either way the counts must not be touched again.
  if (!result_.IsNull()) return;
  try {
    Finish();
  } catch (const Common::Error& error) {
    AppBackup::Detail::TraceDroppedError(error);
  } catch (const std::bad_alloc&) {
    AppBackup::Detail::TraceDroppedError(Common::OutOfMemoryError());
  }
}

bool AcquiredTask::Execute() {
  if (!result_.IsNull()) return result_.Get();
  if (task_) {
    try {
      task_->Execute();
    } catch (...) {
      queue_->Terminate(CurrentTaskFailure());
      // The result stays unset, so the record's destructor still calls Finish; that completes the
      // shutdown and, for a caller-run task, lets the workers take again.
      return false;
    }
  }
  return Finish();
}

bool AcquiredTask::Finish() {
  bool running = queue_->FinishActiveTask(false, this);
  result_.Set(running);
  return running;
}

TaskQueue::TaskQueue() : TaskQueue(AsyncDeque<std::shared_ptr<Task>>::kUnlimited) {}

TaskQueue::TaskQueue(std::uint64_t limit) : deque_(limit) { EmptyHolder::Signal(); }

TaskQueue::~TaskQueue() {
  std::int32_t active;
  bool listed;
  {
    Lock lock(deque_.GetLock());
    active = activeTaskCount_;
    listed = !activeTasks_.empty();
  }
  if (active != 0)
    AppBackup::Detail::TraceDroppedError(MakeAssertionError(ERROR_LOCATION_AT("~TaskQueue", 35), "!ActiveTaskCount"));
  if (listed)
    AppBackup::Detail::TraceDroppedError(
        MakeAssertionError(ERROR_LOCATION_AT("~TaskQueue", 36), "ActiveTasks.empty()"));
  try {
    deque_.Drain();
    Common::Error error = deque_.GetTerminationError();
    if (error.IsFailure()) TerminationHolder::Signal(error);
    ShutdownHolder::Signal(error);
  } catch (const Common::Error& error) {
    AppBackup::Detail::TraceDroppedError(error);
  } catch (const std::bad_alloc&) {
    AppBackup::Detail::TraceDroppedError(Common::OutOfMemoryError());
  }
}

bool TaskQueue::PushTask(const std::shared_ptr<Task>& task, int atBack, int mode) {
  if (!task) ThrowAssertionError(ERROR_LOCATION_AT("PushTask", 207), "task");
  // Mode bits 2 and 4 pass through and bit 1 means front: atBack 0 with kIgnoreLimit gives 5.
  unsigned flags = static_cast<unsigned>(mode) | (atBack == 0 ? 1u : 0u);
  std::uint64_t overload = 0;
  bool resetEmpty = false;
  auto bookkeeping = [&](const AsyncDeque<std::shared_ptr<Task>>::PushOutcome& outcome) {
    deque_.GetLock().AssertHeld();  // Push runs this under the deque's lock
    if (outcome.stopped) return;
    overload = OverloadLocked(outcome.size);
    // One queued task and only holds active means the queue was idle before this push, so Empty
    // has to be re-armed.
    resetEmpty = outcome.inserted && outcome.size == 1 && activeTaskCount_ == holdCount_;
  };
  bool inserted = deque_.Push(task, flags, bookkeeping);
  if (resetEmpty) EmptyHolder::Reset();
  if (overload > 0) OverloadedHolder::Signal(overload);
  return inserted;
}

std::uint64_t TaskQueue::OverloadLocked(std::size_t queued) {
  // With limit 2, four queued and nobody waiting the result is 2; with one queued and three
  // waiting it is 0, the comparison keeping the unsigned subtraction from wrapping.
  const std::uint64_t counted = std::min<std::uint64_t>(queued, deque_.GetLimit());
  const std::uint64_t waiting = deque_.FreeItemWaitersLocked();
  return waiting < counted ? counted - waiting : 0;
}

void TaskQueue::TakeLocked(AcquiredTask& record, std::shared_ptr<Task>&& task, Detail::ActiveTaskList& node,
                           std::shared_ptr<Task>& skipped) {
  ++activeTaskCount_;
  record.generation_ = generation_;
  if (task && !task->IsCancelled()) {
    node.front().task = task.get();
    node.front().weak = task;
    // Splicing links the ready node without allocating under the lock, and the iterator stays
    // valid for removal later.
    activeTasks_.splice(activeTasks_.begin(), node);
    record.position_ = activeTasks_.begin();
    record.hasPosition_ = true;
    record.task_ = std::move(task);
  } else {
    skipped = std::move(task);
  }
}

std::unique_ptr<AcquiredTask> TaskQueue::AcquireTask(std::uint32_t milliseconds) {
  auto record = std::make_unique<AcquiredTask>(this);
  Detail::ActiveTaskList node(1);  // allocated before the lock is taken
  std::shared_ptr<Task> skipped;   // released after the lock
  bool taken = deque_.Take(milliseconds, [&](std::shared_ptr<Task>&& task) {
    deque_.GetLock().AssertHeld();  // Take runs this under the deque's lock
    TakeLocked(*record, std::move(task), node, skipped);
  });
  if (!taken) record->result_.Set(false);
  return record;
}

bool TaskQueue::RunOrPushTask(const std::shared_ptr<Task>& task, int atBack, int mode) {
  if (!task) ThrowAssertionError(ERROR_LOCATION_AT("RunOrPushTask", __LINE__), "task");
  AcquiredTask record(this);
  {
    Detail::ActiveTaskList node(1);  // allocated before the lock is taken
    std::shared_ptr<Task> skipped;   // released after the lock
    Lock lock(deque_.GetLock());
    if (deque_.IsStoppingLocked()) {
      record.result_.Set(false);
      return false;
    }
    // The flag is needed beside the counts: Terminate zeroes these while a caller's task may still
    // run, so after a Restart they alone would look idle.
    if (inlineRunning_ || deque_.SizeLocked() != 0 || activeTaskCount_ != holdCount_) {
      record.result_.Set(false);
      // PushTask takes this same lock and may wait for room, so it must be free first.
      lock.Unlock();
      return PushTask(task, atBack, mode);
    }
    // The queue was idle: it is busy now, as when a task arrives and is taken.
    inlineRunning_ = true;
    deque_.SetHeldLocked(true);
    record.inline_ = true;
    TakeLocked(record, std::shared_ptr<Task>(task), node, skipped);
  }
  EmptyHolder::Reset();
  // A failed task has terminated the queue; it ran all the same.
  (void)record.Execute();
  return true;
}

void TaskQueue::AddHold() {
  Lock lock(deque_.GetLock());
  ++activeTaskCount_;
  ++holdCount_;
}

bool TaskQueue::FinishHold() { return FinishActiveTask(true, nullptr); }

bool TaskQueue::FinishActiveTask(bool isHold, AcquiredTask* record) {
  bool shutDown = false;
  std::uint64_t overload = 0;
  {
    Detail::ActiveTaskList finished;  // released after the lock
    Lock lock(deque_.GetLock());
    if (record && record->inline_) {
      // The workers may take again; the tasks queued meanwhile need one.
      record->inline_ = false;
      inlineRunning_ = false;
      deque_.SetHeldLocked(false);
      overload = OverloadLocked(deque_.SizeLocked());
    }
    if (deque_.IsStoppingLocked()) {
      // Terminate has already zeroed the counts, so this path leaves them alone.
      deque_.Shutdown();
      shutDown = true;
    } else {
      // After a Terminate the record's node has left activeTasks_, so its iterator must not be
      // used.
      if (record && record->hasPosition_ && record->generation_ == generation_) {
        finished.splice(finished.begin(), activeTasks_, record->position_);
        record->hasPosition_ = false;
      }
      --activeTaskCount_;
      if (isHold) --holdCount_;
      bool becameEmpty = deque_.SizeLocked() == 0 && activeTaskCount_ == holdCount_;
      // A producer still waiting for room will bring a task, so the queue stays up. With one hold
      // left, active 1 equals hold 1: empty, but no shutdown.
      if (activeTaskCount_ == 0 && deque_.SizeLocked() == 0 && deque_.ReductionWaitersLocked() == 0) {
        deque_.Shutdown();
        shutDown = true;
      } else if (!becameEmpty) {
        lock.Unlock();
        if (overload > 0) OverloadedHolder::Signal(overload);
        return true;
      }
    }
  }
  EmptyHolder::Signal();
  if (shutDown) ShutdownHolder::Signal(Common::NoError);
  return !shutDown;
}

void TaskQueue::Terminate(const Common::Error& error) {
  if (!deque_.Terminate(error)) return;
  Detail::ActiveTaskList running;
  {
    Lock lock(deque_.GetLock());
    // The holds of a terminated queue are void: releasing them later changes
    // no count, so a restarted queue starts from zero.
    activeTaskCount_ = 0;
    holdCount_ = 0;
    running.swap(activeTasks_);
    ++generation_;
  }
  // Cancel runs outside the lock, as it is task code that could call back into the queue; an
  // expired reference means the task is already gone.
  for (const Detail::ActiveTaskEntry& entry : running) {
    if (std::shared_ptr<Task> task = entry.weak.lock()) task->Cancel();
  }
  TerminationHolder::Signal(error);
}

void TaskQueue::Restart() {
  // Throws when the deque is running with tasks queued, before a holder is re-armed. Empty is left
  // latched.
  deque_.Restart();
  TerminationHolder::Reset();
  ShutdownHolder::Reset();
}

Common::Error TaskQueue::GetTerminationError() { return deque_.GetTerminationError(); }

bool TaskQueue::IsStopped(bool completeShutdown) {
  Lock lock(deque_.GetLock());
  if (!deque_.IsStoppingLocked()) return false;
  if (completeShutdown) deque_.Shutdown();
  return true;
}

std::size_t TaskQueue::GetQueuedCount() {
  Lock lock(deque_.GetLock());
  return deque_.SizeLocked();
}

std::uint64_t TaskQueue::GetWaitingCount() {
  Lock lock(deque_.GetLock());
  return deque_.FreeItemWaitersLocked();
}

}  // namespace AppBackup::Concurrency

/*
 * Counts outstanding completions and fires when the count reaches zero. Firing passes the
 * observers to the next barrier if there is one, else to a continuation pushed on the queue, else
 * tells them directly.
 */
#include "concurrency/task_barrier.h"

#include "common/disposable.h"
#include "concurrency/task_queue.h"
#include "concurrency/task_workflow.h"

namespace AppBackup::Concurrency {

TaskBarrier::TaskBarrier(std::weak_ptr<TaskQueue> queue) : queue_(std::move(queue)) {}

TaskBarrier::~TaskBarrier() = default;

void TaskBarrier::Register(TaskObserverChain& chain) {
  // Counted before the observer is added, so a completion cannot arrive ahead of its count.
  pending_.fetch_add(1);
  chain.AddObserver(shared_from_this());
}

void TaskBarrier::SetContinuation(std::shared_ptr<Task> continuation, int position) {
  continuation_ = std::move(continuation);
  position_ = position;
  // A later call replaces the continuation but keeps the hold already taken.
  if (hold_) return;
  if (std::shared_ptr<TaskQueue> queue = queue_.lock()) {
    // Allocated before AddHold, so a failed allocation leaves no hold behind.
    auto hold = std::make_unique<SyncHelper>(std::weak_ptr<TaskQueue>(queue));
    queue->AddHold();
    hold_ = std::move(hold);
  }
}

void TaskBarrier::SetNextBarrier(std::shared_ptr<TaskBarrier> next) { next_ = std::move(next); }

void TaskBarrier::OnTaskCompleted() {
  if (pending_.fetch_sub(1) == 1) Fire();
}

void TaskBarrier::Execute() {
  std::uint64_t expected = 0;
  if (!wasFinalized_.compare_exchange_strong(expected, 1)) {
    ThrowAssertionError(ERROR_LOCATION_AT("Execute", 84), "!wasFinalized");
  }
  // fetch_sub returns the old value, so whichever of Execute and the completions takes the count
  // from 1 to 0 fires.
  if (pending_.fetch_sub(1) == 1) Fire();
}

void TaskBarrier::Fire() {
  if (next_) {
    std::shared_ptr<TaskBarrier> next = std::move(next_);
    if (HasObservers()) next->TakeObservers(*this);
    next->Execute();
    return;
  }
  if (!continuation_) {
    NotifyObservers();
    return;
  }
  std::shared_ptr<Task> continuation = std::move(continuation_);
  std::unique_ptr<SyncHelper> hold = std::move(hold_);  // released on every path
  std::shared_ptr<TaskQueue> queue = queue_.lock();
  if (!queue) {
    hold.reset();
    continuation.reset();
    NotifyObservers();
    return;
  }
  // Moved before the push, since the continuation may run as soon as it is queued; the observers
  // now wait for its completion.
  continuation->TakeObservers(*this);
  if (!queue->PushTask(continuation, position_, TaskQueue::kIgnoreLimit)) {
    Common::Error error = queue->GetTerminationError();
    if (error.IsFailure()) Common::ThrowError(error);
  }
}

TaskBarrierPusher::TaskBarrierPusher(std::weak_ptr<TaskQueue> queue, int position)
    : queue_(queue), position_(position), barrier_(std::make_shared<TaskBarrier>(std::move(queue))) {}

}  // namespace AppBackup::Concurrency

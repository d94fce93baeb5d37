/*
 * Runs background tasks by joining one queue to one pool of workers: pushes go to the queue,
 * starting and stopping go to the pool, and listeners go to whichever of the two raises the event.
 * The started flag is shared with a callback that the pool calls when it has stopped, so it can
 * also fall without a call to Stop. The order of steps around the hold matters, because a held
 * queue stays open even when it is empty and its workers would then have no reason to finish.
 */
#include "concurrency/task_workflow.h"

#include <new>

#include "common/disposable.h"
#include "common/event.h"
#include "concurrency/task_barrier.h"
#include "concurrency/task_queue.h"
#include "concurrency/task_workers_pool.h"

namespace AppBackup::Concurrency {

// Setting result_ is what makes a second call do nothing, so the destructor may follow an explicit
// release. A vanished weak queue and a throwing FinishHold both end as false, and a failed release
// is not tried again.
void SyncHelper::Release() noexcept {
  if (!result_.IsNull()) return;
  bool running = false;
  try {
    if (queue_) {
      running = queue_->FinishHold();
    } else if (std::shared_ptr<TaskQueue> queue = weakQueue_.lock()) {
      running = queue->FinishHold();
    }
  } catch (const Common::Error& error) {
    AppBackup::Detail::TraceDroppedError(error);
  } catch (...) {
    AppBackup::Detail::TraceDroppedError(Common::OutOfMemoryError());
  }
  result_.Set(running);
}

// Clears the workflow's started flag when its pool has stopped.
class SimpleTaskWorkflow::StopCallback : public TaskWorkersPoolStoppedCallback {
 public:
  explicit StopCallback(std::shared_ptr<std::atomic<std::uint64_t>> started) : started_(std::move(started)) {}
  void OnTaskWorkersPoolStopped() override { started_->store(0, std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> started_;
};

namespace {

// Sets its event when the queue is empty.
class SyncCallback : public TaskQueueEmptyCallback {
 public:
  void OnTaskQueueEmpty() override { event_.Set(); }
  void Wait() { event_.Wait(); }

 private:
  Common::Event event_{false, false};
};

}  // namespace

// Members are built in declaration order, so the queue exists before the pool and the flag before
// its callback. QueueLimit is read only when UnlimitedQueue is false.
SimpleTaskWorkflow::SimpleTaskWorkflow(const SimpleTaskWorkflowSettings& settings)
    : queue_(settings.UnlimitedQueue ? std::make_shared<TaskQueue>()
                                     : std::make_shared<TaskQueue>(settings.QueueLimit)),
      pool_(TaskWorkersPool::Create(queue_, settings)),
      started_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      stopCallback_(std::make_shared<StopCallback>(started_)),
      stopRegistration_(pool_->AddStoppedListener(stopCallback_)) {}

SimpleTaskWorkflow::~SimpleTaskWorkflow() {
  // The hold knows the queue by plain pointer, so it is returned first. The stopped listener stays
  // registered while the pool is let go.
  ReleaseSyncHelper();
  pool_.reset();
  stopRegistration_.reset();
  stopCallback_.reset();
  queue_.reset();
}

void SimpleTaskWorkflow::Start() {
  // A terminated queue holds no work and no holds any more; starting it again
  // would run a workflow whose owner has given it up.
  if (terminated_) ThrowAssertionError(ERROR_LOCATION, "!terminated");
  std::uint64_t expected = 0;
  // Only the change from 0 to 1 goes on; a second Start finds 1 and returns without taking another
  // hold.
  if (!started_->compare_exchange_strong(expected, 1)) return;
  try {
    pool_->Stop();
    // The helper does not take the hold itself, AddHold does. Allocating it first means that
    // running out of memory here cannot leave a counted hold without an owner.
    auto hold = std::make_unique<SyncHelper>(queue_.get());
    queue_->AddHold();
    // An old hold can remain when the pool stopped by itself. It is returned only after the new
    // one is counted, so the queue does not see a moment without a hold and shut down.
    if (hold_) hold_->Release();
    hold_ = std::move(hold);
    pool_->Start();
  } catch (...) {
    started_->store(0);
    throw;
  }
  // Set again because the stopped callback shares this flag and may have cleared it during the
  // calls above.
  started_->store(1, std::memory_order_seq_cst);
}

void SimpleTaskWorkflow::Stop() {
  started_->store(0, std::memory_order_seq_cst);
  // Must come before the pool's Stop: with the hold in force the drained queue would not shut
  // down, and the wait for the workers could not end.
  ReleaseSyncHelper();
  pool_->Stop();
}

CallbackRegistrationPtr SimpleTaskWorkflow::AddStoppedListener(std::weak_ptr<TaskWorkersPoolStoppedCallback> listener) {
  return pool_->AddStoppedListener(std::move(listener));
}

CallbackRegistrationPtr SimpleTaskWorkflow::AddTerminationListener(
    std::weak_ptr<TaskQueueTerminationCallback> listener) {
  return queue_->AddTerminationListener(std::move(listener));
}

void SimpleTaskWorkflow::Terminate(const Common::Error& error) {
  // The error goes in before the hold is returned; the other way round, an idle queue could shut
  // down as if it had ended normally.
  queue_->Terminate(error);
  terminated_ = true;
  ReleaseSyncHelper();
}

Common::Error SimpleTaskWorkflow::GetTerminationError() { return queue_->GetTerminationError(); }

void SimpleTaskWorkflow::ReleaseSyncHelper() {
  if (!hold_) return;
  hold_->Release();
  hold_.reset();
}

void SimpleTaskWorkflow::WaitUntilEmpty() {
  // On the heap: a notifier that is still inside the call keeps it alive.
  auto callback = std::make_shared<SyncCallback>();
  // Kept in a local so that the listener stays registered for the whole wait. The workflow's own
  // hold does not count as work here, so a started but idle workflow passes.
  CallbackRegistrationPtr registration = queue_->AddEmptyListener(callback);
  callback->Wait();
}

// A producer waiting here for room is woken by Terminate and then gets false.
bool SimpleTaskWorkflow::PushTask(const std::shared_ptr<Task>& task, int position) {
  return queue_->PushTask(task, position, TaskQueue::kWaitWhenFull);
}

bool SimpleTaskWorkflow::ForcePushTask(const std::shared_ptr<Task>& task, int position) {
  return queue_->PushTask(task, position, TaskQueue::kIgnoreLimit);
}

bool SimpleTaskWorkflow::RunOrForcePushTask(const std::shared_ptr<Task>& task, int position) {
  return queue_->RunOrPushTask(task, position, TaskQueue::kIgnoreLimit);
}

bool SimpleTaskWorkflow::TryPushTask(const std::shared_ptr<Task>& task, int position) {
  return queue_->PushTask(task, position, TaskQueue::kFailWhenFull);
}

std::shared_ptr<TaskBarrier> SimpleTaskWorkflow::CreateBarrier() { return std::make_shared<TaskBarrier>(queue_); }

std::unique_ptr<TaskBarrierPusher> SimpleTaskWorkflow::CreateBarrier(int position) {
  return std::make_unique<TaskBarrierPusher>(queue_, position);
}

std::size_t SimpleTaskWorkflow::GetWorkerCount() const { return pool_->GetWorkerCount(); }

}  // namespace AppBackup::Concurrency

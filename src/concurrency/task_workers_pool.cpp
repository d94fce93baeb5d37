#include "concurrency/task_workers_pool.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <new>
#include <utility>

#include "common/disposable.h"
#include "common/error_chain.h"
#include "common/event.h"
#include "common/message_catalog.h"
#include "common/thread.h"
#include "common/trace.h"
#include "concurrency/waiters_counter.h"

namespace AppBackup::Concurrency {

class TaskThreadPoolWorker;

class LaborContractor : public TaskQueueOverloadedCallback,
                        public OnceSignallingCallbackHolder<TaskWorkersPoolStoppedCallback,
                                                            &TaskWorkersPoolStoppedCallback::OnTaskWorkersPoolStopped>,
                        public std::enable_shared_from_this<LaborContractor> {
 public:
  using StoppedHolder = OnceSignallingCallbackHolder<TaskWorkersPoolStoppedCallback,
                                                     &TaskWorkersPoolStoppedCallback::OnTaskWorkersPoolStopped>;

  LaborContractor(std::shared_ptr<TaskQueue> queue, std::uint64_t workersCount, bool retire, std::uint32_t idleWait)
      : workersCount_(workersCount), retire_(retire), idleWait_(idleWait), queue_(std::move(queue)) {}
  ~LaborContractor() override;

  void OnTaskQueueOverloaded(std::uint64_t count) override;

  // The start of a pool: waits for the workers of an earlier start, re-arms
  // the stop signal, then hires all workers or listens for overloads.
  void Begin();
  // Stops hiring and waits until the last worker has left and its thread has
  // ended (thread-local state included), so that nothing of the pool outlives
  // the stop.
  void Stop();
  void OnQueueShutDown();
  void DoHireWorkers(std::uint64_t count);
  // A worker whose loop has ended: true when it is to run its pending task.
  bool TryGetAnotherWork(TaskThreadPoolWorker& worker);
  std::size_t GetWorkerCount() EXCLUDES(mutex_) {
    Common::MutexLock lock(mutex_);
    return workers_.size();
  }

 private:
  void Hire(std::uint64_t count) REQUIRES(mutex_);
  // Steps out of the lock to tell the stop listeners when the last worker of
  // a stopping pool leaves. The worker's thread becomes the departed one; the
  // one departed before is handed back, for the caller to join unlocked.
  void DiscardWorker(TaskThreadPoolWorker& worker, std::unique_ptr<Common::ThreadAccessor>& previous)
      REQUIRES(mutex_);
  // A retiring worker's last look at the queue: true when it took a task to
  // run; marks the pool stopping when the queue has stopped.
  bool TakeLastTask(TaskThreadPoolWorker& worker) REQUIRES(mutex_);
  void ListenForOverloads() REQUIRES(mutex_);

  Common::Mutex mutex_;
  WaitersCounter waiters_;
  bool stopping_ GUARDED_BY(mutex_) = true;
  const std::uint64_t workersCount_;
  const bool retire_;
  const std::uint32_t idleWait_;
  const std::shared_ptr<TaskQueue> queue_;
  std::list<std::shared_ptr<TaskThreadPoolWorker>> workers_ GUARDED_BY(mutex_);
  // The thread of the worker that left last, still ending: joined by the next
  // worker to leave or by Stop.
  std::unique_ptr<Common::ThreadAccessor> departed_ GUARDED_BY(mutex_);
  CallbackRegistrationPtr overloadRegistration_ GUARDED_BY(mutex_);
};

class TaskThreadPoolWorker {
 public:
  TaskThreadPoolWorker(const std::shared_ptr<LaborContractor>& contractor, std::shared_ptr<TaskQueue> queue,
                       std::uint32_t idleWait)
      : contractor_(contractor), queue_(std::move(queue)), idleWait_(idleWait) {}

  static int Main(void* argument);

  std::weak_ptr<LaborContractor> contractor_;
  std::unique_ptr<Common::ThreadAccessor> thread_;
  const std::shared_ptr<TaskQueue> queue_;
  const std::uint32_t idleWait_;
  std::unique_ptr<AcquiredTask> pendingTask_;

 private:
  void RunTasks();
  bool TryGetAnotherWork();
};

namespace {

Common::Error ForcedStopError(Common::ErrorLocation location) {
  return Common::Error(kErrorPoolForcedStop, Common::GetMessageText(Common::Msg::TaskWorkersPoolForcedStop), location);
}

// The error of the exception being handled; the forced-stop error when it
// carries none.
Common::Error CurrentFailure(Common::ErrorLocation location) {
  Common::Error failure;
  try {
    failure = Common::CurrentExceptionToError();
  } catch (...) {
  }
  return failure.IsFailure() ? failure : ForcedStopError(location);
}

// Waits until a departed worker's thread has ended; a thread never waits for
// itself (the last reference to the pool can go on one of its workers).
void JoinDeparted(std::unique_ptr<Common::ThreadAccessor> thread) {
  if (!thread) return;
  try {
    if (!pthread_equal(thread->GetId(), Common::GetCurrentThreadId())) thread->Wait();
  } catch (const Common::Error& error) {
    AppBackup::Detail::TraceDroppedError(error);  // the thread is let go unjoined
  }
}

}  // namespace

// ---- worker

int TaskThreadPoolWorker::Main(void* argument) {
  std::unique_ptr<std::shared_ptr<TaskThreadPoolWorker>> self(
      static_cast<std::shared_ptr<TaskThreadPoolWorker>*>(argument));
  TaskThreadPoolWorker& worker = **self;
  do {
    try {
      worker.RunTasks();
    } catch (...) {
      // A failure outside any task (such as memory) ends the queue, not the
      // process.
      worker.queue_->Terminate(CurrentFailure(ERROR_LOCATION));
    }
  } while (worker.TryGetAnotherWork());
  return 0;
}

void TaskThreadPoolWorker::RunTasks() {
  if (pendingTask_) {
    std::unique_ptr<AcquiredTask> pending = std::move(pendingTask_);
    if (!pending->Execute()) return;
  }
  for (;;) {
    std::unique_ptr<AcquiredTask> record = queue_->AcquireTask(idleWait_);
    if (!record->Execute()) return;
  }
}

bool TaskThreadPoolWorker::TryGetAnotherWork() {
  std::shared_ptr<LaborContractor> contractor = contractor_.lock();
  if (!contractor) return false;
  return contractor->TryGetAnotherWork(*this);
}

// ---- contractor

LaborContractor::~LaborContractor() {
  try {
    if (!stopping_) Stop();
    JoinDeparted(std::move(departed_));
  } catch (const Common::Error& error) {
    AppBackup::Detail::TraceDroppedError(error);
  }
  overloadRegistration_.reset();
}

void LaborContractor::OnTaskQueueOverloaded(std::uint64_t count) {
  try {
    DoHireWorkers(count);
  } catch (const Common::Error&) {
    queue_->Terminate(Common::CurrentExceptionToError());
  } catch (const std::bad_alloc&) {
    queue_->Terminate(Common::OutOfMemoryError());
  }
}

void LaborContractor::Begin() {
  bool wasStopping;
  {
    Common::MutexLock lock(mutex_);
    wasStopping = stopping_;
  }
  if (wasStopping) {
    Stop();
    StoppedHolder::Reset();
    Common::MutexLock lock(mutex_);
    stopping_ = false;
  }
  if (retire_) {
    Common::MutexLock lock(mutex_);
    ListenForOverloads();
  } else {
    DoHireWorkers(workersCount_);
  }
}

void LaborContractor::Stop() {
  bool wasStopping;
  bool hadWorkers;
  {
    Common::MutexLock lock(mutex_);
    wasStopping = stopping_;
    stopping_ = true;
    overloadRegistration_.reset();
    hadWorkers = !workers_.empty();
    if (hadWorkers) {
      waiters_.AddWaiter();
    } else {
      waiters_.ReleaseAll();
    }
  }
  if (hadWorkers) waiters_.Wait();
  std::unique_ptr<Common::ThreadAccessor> last;
  {
    Common::MutexLock lock(mutex_);
    last = std::move(departed_);
  }
  JoinDeparted(std::move(last));
  if (!wasStopping) StoppedHolder::Signal();
}

void LaborContractor::OnQueueShutDown() {
  Common::MutexLock lock(mutex_);
  if (stopping_ || !workers_.empty()) return;
  stopping_ = true;
  overloadRegistration_.reset();
  lock.Unlock();
  StoppedHolder::Signal();
}

void LaborContractor::DoHireWorkers(std::uint64_t count) {
  if (count == 0) ThrowAssertionError(ERROR_LOCATION_AT("DoHireWorkers", 242), "newWorkerCount");
  Common::MutexLock lock(mutex_);
  if (stopping_) return;
  Hire(count);
  if (retire_ && workers_.size() >= workersCount_) overloadRegistration_.reset();
}

void LaborContractor::Hire(std::uint64_t count) {
  std::uint64_t room = workersCount_ - std::min<std::uint64_t>(workers_.size(), workersCount_);
  count = std::min(count, room);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::shared_ptr<LaborContractor> self = shared_from_this();
    std::list<std::shared_ptr<TaskThreadPoolWorker>> node;
    node.push_back(
        std::make_shared<TaskThreadPoolWorker>(self, queue_, retire_ ? idleWait_ : Common::Event::kInfinite));
    auto argument = std::make_unique<std::shared_ptr<TaskThreadPoolWorker>>(node.front());
    node.front()->thread_ =
        Common::CreateThread(&TaskThreadPoolWorker::Main, argument.get(), Common::kThreadPriorityNormal);
    argument.release();  // the thread owns it now
    workers_.splice(workers_.end(), node);
  }
}

void LaborContractor::ListenForOverloads() {
  if (!overloadRegistration_) overloadRegistration_ = queue_->AddOverloadedListener(weak_from_this());
}

bool LaborContractor::TryGetAnotherWork(TaskThreadPoolWorker& worker) {
  std::unique_ptr<Common::ThreadAccessor> previous;
  {
    Common::MutexLock lock(mutex_);
    if (TakeLastTask(worker)) return true;
    DiscardWorker(worker, previous);
  }
  JoinDeparted(std::move(previous));
  return false;
}

bool LaborContractor::TakeLastTask(TaskThreadPoolWorker& worker) {
  if (stopping_) return false;
  if (queue_->IsStopped(true)) {
    stopping_ = true;
    return false;
  }
  if (!retire_) return false;
  if (worker.pendingTask_) ThrowAssertionError(ERROR_LOCATION_AT("TryGetAnotherWork", 67), "!PendingTask.get()");
  // Listen before the last look, so that a task pushed after it still hires a
  // worker once this one has gone.
  ListenForOverloads();
  std::unique_ptr<AcquiredTask> last = queue_->AcquireTask(0);
  if (last->WasTaken() && last->GetTask()) {
    if (workers_.size() >= workersCount_) overloadRegistration_.reset();
    worker.pendingTask_ = std::move(last);
    return true;
  }
  last.reset();
  if (queue_->IsStopped(true)) stopping_ = true;
  return false;
}

void LaborContractor::DiscardWorker(TaskThreadPoolWorker& worker, std::unique_ptr<Common::ThreadAccessor>& previous) {
  auto find = [&]() REQUIRES(mutex_) {
    auto position = std::find_if(workers_.begin(), workers_.end(),
                                 [&](const std::shared_ptr<TaskThreadPoolWorker>& w) { return w.get() == &worker; });
    if (position == workers_.end()) {
      ThrowAssertionError(ERROR_LOCATION_AT("DiscardWorker", 281), "pos != Workers.end()");
    }
    return position;
  };
  auto position = find();
  const bool last = stopping_ && workers_.size() == 1;
  if (last) {
    // The last worker of a stopping pool tells the stop listeners while it
    // still counts, so that a waiting Stop returns only after the notice.
    mutex_.Unlock();
    StoppedHolder::Signal();
    mutex_.Lock();
    position = find();
  }
  previous = std::exchange(departed_, std::move(worker.thread_));
  std::shared_ptr<TaskThreadPoolWorker> leaving = std::move(*position);
  workers_.erase(position);
  if (last) {
    waiters_.ReleaseAll();
  } else if (!stopping_ && retire_ && workers_.size() < workersCount_) {
    ListenForOverloads();
  }
}

// ---- pool

// Hears the queue's shutdown for the pool. The queue tells it on whichever
// thread shuts the queue down, often a worker finishing the last task, and
// holds its listener while it tells. Were the listener the pool, its owner
// letting go at that moment would leave the pool's destructor, which waits
// for every worker, to that worker, waiting for itself. So the queue holds
// only this small object, and the pool is always destroyed by its owner.
class TaskWorkersPool::ShutdownWatch final : public TaskQueueShutdownCallback {
 public:
  explicit ShutdownWatch(std::weak_ptr<LaborContractor> contractor) : contractor_(std::move(contractor)) {}

  void OnTaskQueueShutDown(const Common::Error&) override {
    queueStopped.Set();
    if (std::shared_ptr<LaborContractor> contractor = contractor_.lock()) contractor->OnQueueShutDown();
  }

  Common::Event queueStopped{true, true};

 private:
  const std::weak_ptr<LaborContractor> contractor_;
};

std::shared_ptr<TaskWorkersPool> TaskWorkersPool::Create(std::shared_ptr<TaskQueue> queue,
                                                         const SimpleTaskWorkflowSettings& settings) {
  if (!settings.WorkersCount.IsNull() && settings.WorkersCount.Get() == 0) {
    ThrowAssertionError(ERROR_LOCATION_AT("AdjustSettings", 44),
                        "settings.WorkersCount.IsNull() || settings.WorkersCount.Get()");
  }
  std::uint64_t count = settings.WorkersCount.IsNull() ? static_cast<std::uint64_t>(Common::GetProcessorCount())
                                                       : settings.WorkersCount.Get();
  if (count == 0) count = 1;
  if (!queue) ThrowAssertionError(ERROR_LOCATION_AT("TaskWorkersPool", 333), "Queue");
  auto contractor =
      std::make_shared<LaborContractor>(queue, count, settings.RetireIdleWorkers, settings.IdleWaitMilliseconds);
  return std::shared_ptr<TaskWorkersPool>(new TaskWorkersPool(std::move(queue), std::move(contractor)));
}

TaskWorkersPool::TaskWorkersPool(std::shared_ptr<TaskQueue> queue, std::shared_ptr<LaborContractor> contractor)
    : queue_(std::move(queue)),
      contractor_(std::move(contractor)),
      watch_(std::make_shared<ShutdownWatch>(contractor_)) {}

TaskWorkersPool::~TaskWorkersPool() {
  shutdownRegistration_.reset();
  try {
    queue_->Terminate(ForcedStopError(ERROR_LOCATION_AT("~TaskWorkersPool", 339)));
    contractor_->Stop();
  } catch (const Common::Error& error) {
    AppBackup::Detail::TraceDroppedError(error);
  } catch (const std::bad_alloc&) {
    AppBackup::Detail::TraceDroppedError(Common::OutOfMemoryError());
  }
}

void TaskWorkersPool::Start() {
  Common::MutexLock lock(mutex_);
  if (!shutdownRegistration_) DoStart();
}

void TaskWorkersPool::DoStart() {
  try {
    queue_->Restart();
    shutdownRegistration_ = queue_->AddShutdownListener(watch_);
    watch_->queueStopped.Reset();
    contractor_->Begin();
  } catch (...) {
    Common::Error cause = Common::CurrentExceptionToError();  // anything else leaves as it is
    shutdownRegistration_.reset();
    queue_->Terminate(ForcedStopError(ERROR_LOCATION_AT("DoStart", 365)));
    watch_->queueStopped.Set();
    contractor_->Stop();
    Common::ThrowError(cause);
  }
}

void TaskWorkersPool::Stop() {
  Common::MutexLock lock(mutex_);
  watch_->queueStopped.Wait();
  shutdownRegistration_.reset();
  contractor_->Stop();
}

CallbackRegistrationPtr TaskWorkersPool::AddStoppedListener(std::weak_ptr<TaskWorkersPoolStoppedCallback> listener) {
  return contractor_->Register(std::move(listener));
}

std::size_t TaskWorkersPool::GetWorkerCount() const { return contractor_->GetWorkerCount(); }

}  // namespace AppBackup::Concurrency

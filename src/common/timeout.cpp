#include "common/timeout.h"
#include "common/date_time.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/event.h"
#include "common/mutex.h"
#include "common/safe_assert.h"
#include "common/thread.h"

namespace Common {

class TimeoutImpl {
 public:
  TimeoutImpl(TimeoutCallback callback, void* context, unsigned delay, bool asynchronous)
      : callback_(callback), context_(context), delay_(delay), asynchronous_(asynchronous) {}

  // Wraps a new time-out in its owner (whose deleter cleans up) and arms it.
  static std::shared_ptr<TimeoutImpl> Create(TimeoutCallback callback, void* context, unsigned delay,
                                             bool asynchronous) {
    auto* raw = new TimeoutImpl(callback, context, delay, asynchronous);
    raw->monitor_ = TimeoutMonitor::Instance();
    std::shared_ptr<TimeoutImpl> owner(raw, CleanUp);
    raw->self_ = owner;
    raw->Start();
    return owner;
  }

  void Start() {
    MutexLock lock(lock_);
    if (Started) SafeAssertFailed("!Started", __FILE__, __LINE__);
    Started = true;
    start_ = Common::GetMonotonicTimeMs();
    monitor_->Add(self_.lock());
  }

  void Stop() {
    MutexLock lock(lock_);
    if (Started) {
      Started = false;
      monitor_->Remove(this);
      done_.Set();
    }
  }

  // Runs the callback (on the monitor thread, or on a pool thread when
  // `fromPool`), or hands an asynchronous time-out to a new pool thread.
  void Fire(bool fromPool) {
    MutexLock lock(lock_);
    if (!Started) return;
    if (asynchronous_ && !fromPool) {
      auto* owner = new std::shared_ptr<TimeoutImpl>(self_.lock());
      try {
        callbackThread_ = CreateThread(FireOnPoolThread, owner, kThreadPriorityNormal);
        return;
      } catch (...) {
        // No pool thread: the call is made here rather than lost.
        delete owner;
      }
    }
    runningThread_.store(GetCurrentThreadId());
    result_ = callback_(context_);
    runningThread_.store(ThreadId{});
    Started = false;
    done_.Set();
  }

  // Waits until the callback has run (or the time-out was stopped), unless the
  // caller is the callback itself.
  void WaitForCallback() {
    const ThreadId self = GetCurrentThreadId();
    if (pthread_equal(runningThread_.load(), self)) return;
    done_.Wait();
    ThreadAccessor* thread;
    {
      MutexLock lock(lock_);
      thread = callbackThread_.get();
    }
    if (!thread) return;
    try {
      if (!pthread_equal(thread->GetId(), self)) thread->Wait();
    } catch (...) {
      // The pool could not wait; the callback has returned already (done).
    }
  }

  std::uint64_t Deadline() const { return start_ + delay_; }

  // Link of the monitor's list, guarded by the monitor's lock.
  std::shared_ptr<TimeoutImpl> next;

 private:
  static std::int32_t FireOnPoolThread(void* argument) {
    auto* owner = static_cast<std::shared_ptr<TimeoutImpl>*>(argument);
    (*owner)->Fire(true);
    delete owner;
    return 0;
  }

  static void CleanUp(TimeoutImpl* timeout) {
    timeout->Stop();
    timeout->WaitForCallback();
    if (timeout->Started) SafeAssertFailed("!Started", __FILE__, __LINE__);
    timeout->next.reset();
    timeout->callbackThread_.reset();
    timeout->monitor_.reset();
    delete timeout;
  }

  std::weak_ptr<TimeoutImpl> self_;
  TimeoutCallback callback_;
  void* context_;
  std::shared_ptr<TimeoutMonitor> monitor_;
  std::unique_ptr<ThreadAccessor> callbackThread_;
  Event done_{true, false};
  Mutex lock_;
  std::uint64_t delay_;
  int result_ = 0;
  std::uint64_t start_ = 0;
  std::atomic<ThreadId> runningThread_{};
  bool asynchronous_;
  bool Started = false;
};

struct TimeoutMonitor::Data {
  Mutex lock;
  Event wake{false, false};
  std::shared_ptr<TimeoutImpl> head GUARDED_BY(lock);  // in deadline order
  bool stop GUARDED_BY(lock) = false;
  std::unique_ptr<ThreadAccessor> thread GUARDED_BY(lock);
  std::atomic<ThreadId> threadId{};

  ~Data() {
    thread.reset();
    // Unlink iteratively; a long list must not recurse.
    while (head) head = std::move(head->next);
  }
};

TimeoutMonitor::TimeoutMonitor(std::shared_ptr<Data> data) : data_(std::move(data)) {}

TimeoutMonitor::~TimeoutMonitor() {
  ThreadAccessor* thread;
  {
    MutexLock lock(data_->lock);
    data_->stop = true;
    thread = data_->thread.get();
  }
  data_->wake.Set();
  if (thread && !pthread_equal(data_->threadId.load(), GetCurrentThreadId())) {
    try {
      thread->Wait();
    } catch (...) {
      // Nothing to report to from a destructor; the thread ends on its own.
    }
  }
}

std::shared_ptr<TimeoutMonitor> TimeoutMonitor::Instance() {
  static Mutex mutex;
  static std::weak_ptr<TimeoutMonitor> current;
  MutexLock lock(mutex);
  if (std::shared_ptr<TimeoutMonitor> alive = current.lock()) return alive;

  auto data = std::make_shared<Data>();
  auto monitor = std::make_shared<TimeoutMonitor>(data);
  auto* threadOwner = new std::shared_ptr<TimeoutMonitor>(std::make_shared<TimeoutMonitor>(data));
  std::unique_ptr<ThreadAccessor> thread;
  try {
    thread = CreateThread(Run, threadOwner, kThreadPriorityNormal);
  } catch (...) {
    delete threadOwner;
    throw;
  }
  {
    MutexLock dataLock(data->lock);
    data->thread = std::move(thread);
  }
  current = monitor;
  return monitor;
}

void TimeoutMonitor::Add(const std::shared_ptr<TimeoutImpl>& timeout) {
  MutexLock lock(data_->lock);
  const std::uint64_t deadline = timeout->Deadline();
  std::shared_ptr<TimeoutImpl>* cursor = &data_->head;
  // Past every element due earlier; one with the same deadline stays behind.
  while (*cursor && (*cursor)->Deadline() < deadline) {
    if (*cursor == timeout) {
      SafeAssertFailed("*next != timeout", __FILE__, __LINE__);
      return;
    }
    cursor = &(*cursor)->next;
  }
  if (*cursor == timeout) {
    SafeAssertFailed("*next != timeout", __FILE__, __LINE__);
    return;
  }
  timeout->next = *cursor;
  *cursor = timeout;
  if (cursor == &data_->head) data_->wake.Set();
}

bool TimeoutMonitor::Remove(const TimeoutImpl* timeout) {
  std::shared_ptr<TimeoutImpl> removed;
  MutexLock lock(data_->lock);
  for (std::shared_ptr<TimeoutImpl>* cursor = &data_->head; *cursor; cursor = &(*cursor)->next) {
    if (cursor->get() == timeout) {
      removed = std::move(*cursor);
      *cursor = std::move(removed->next);
      return true;
    }
  }
  return false;
}

std::int32_t TimeoutMonitor::Run(void* argument) {
  auto* own = static_cast<std::shared_ptr<TimeoutMonitor>*>(argument);
  Data& data = *(*own)->data_;
  data.threadId.store(GetCurrentThreadId());
  data.wake.Wait();
  while (true) {
    const std::uint64_t now = Common::GetMonotonicTimeMs();
    std::uint64_t wait = 0;  // 0: nothing armed, wait for a wake-up
    data.lock.Lock();
    while (data.head) {
      if (data.head->Deadline() <= now) {
        std::shared_ptr<TimeoutImpl> due = std::move(data.head);
        data.head = std::move(due->next);
        data.lock.Unlock();
        due->Fire(false);
        due.reset();  // may be the last owner: its clean-up takes the lock
        data.lock.Lock();
      } else {
        wait = data.head->Deadline() - now;
        break;
      }
    }
    const bool stop = data.stop;
    data.lock.Unlock();
    if (stop) break;
    data.wake.Wait(wait == 0 ? Event::kInfinite : static_cast<unsigned>(std::min<std::uint64_t>(wait, 0xFFFFFFFEu)));
  }
  delete own;
  return 0;
}

Timeout::Timeout(TimeoutCallback callback, void* context, unsigned delayMilliseconds, bool asynchronous)
    : impl_(TimeoutImpl::Create(callback, context, delayMilliseconds, asynchronous)) {}

Timeout::~Timeout() {
  impl_->Stop();
  impl_->WaitForCallback();
}

void Timeout::Stop() { impl_->Stop(); }

}  // namespace Common

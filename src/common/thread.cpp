#include "common/thread.h"
#include "common/date_time.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/safe_assert.h"
#include "platform/blocked_signals.h"

namespace Common {

// Shared by the Thread object and the running thread; whoever drops the last
// reference frees it.
struct Thread::Block {
  pthread_t Handle{};  // 0 when no joinable thread exists
  pthread_mutex_t lock;
  pthread_cond_t finishedSignal;  // on the monotonic clock
  std::atomic<std::int64_t> references{2};
  ThreadEntry entry = nullptr;
  void* argument = nullptr;
  std::int32_t exitCode = -1;
  bool finished = false;
};

namespace {

using Block = Thread::Block;

void DropReference(Block* block) {
  if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    pthread_cond_destroy(&block->finishedSignal);
    pthread_mutex_destroy(&block->lock);
    delete block;
  }
}

// Marks the thread finished when the entry function returns and also when the
// thread is cancelled or exits (both unwind the stack through this object).
class FinishOnExit {
 public:
  explicit FinishOnExit(Block* block) : block_(block) {}
  ~FinishOnExit() {
    pthread_mutex_lock(&block_->lock);
    block_->finished = true;
    pthread_cond_broadcast(&block_->finishedSignal);
    pthread_mutex_unlock(&block_->lock);
    DropReference(block_);
  }

 private:
  Block* block_;
};

void* StartRoutine(void* data) {
  auto* block = static_cast<Block*>(data);
  // The creator holds the lock until the handle is stored. Cancellation stays
  // deferred: an asynchronous cancel could strike inside the C library.
  pthread_mutex_lock(&block->lock);
  pthread_mutex_unlock(&block->lock);
  FinishOnExit finish(block);
  const std::int32_t exitCode = block->entry(block->argument);
  pthread_mutex_lock(&block->lock);
  block->exitCode = exitCode;
  pthread_mutex_unlock(&block->lock);
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(exitCode));
}

bool IsCallingThread(pthread_t handle) { return handle != pthread_t{} && pthread_equal(handle, pthread_self()); }

}  // namespace

Thread::Thread(ThreadEntry entry, void* argument) : Data(new Block) {
  Data->entry = entry;
  Data->argument = argument;
  pthread_mutex_init(&Data->lock, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&Data->finishedSignal, &attributes);
  pthread_condattr_destroy(&attributes);

  const Platform::AllSignalsBlocked blocked;  // the new thread inherits the full mask
  pthread_mutex_lock(&Data->lock);
  pthread_t handle;
  const int result = pthread_create(&handle, nullptr, StartRoutine, Data);
  if (result == 0) Data->Handle = handle;
  pthread_mutex_unlock(&Data->lock);
  if (result != 0) {
    SafeAssertFailed("!\"pthread_create failed\"", __FILE__, __LINE__);
    DropReference(Data);  // the running thread's reference; the block stays with this object
  }
}

Thread::~Thread() {
  pthread_mutex_lock(&Data->lock);
  if (Data->Handle != pthread_t{}) {
    SafeAssertFailed("!Data->Handle && \"Wait() not called for destroying thread.\"", __FILE__, __LINE__);
    pthread_detach(Data->Handle);
    Data->Handle = pthread_t{};
  }
  pthread_mutex_unlock(&Data->lock);
  DropReference(Data);
}

void Thread::Wait() {
  if (IsCallingThread(Data->Handle)) {
    SafeAssertFailed("Data->Handle != pthread_self()", __FILE__, __LINE__);
    return;
  }
  if (Data->Handle != pthread_t{}) {
    pthread_join(Data->Handle, nullptr);
    Data->Handle = pthread_t{};
  }
}

bool Thread::WaitFor(unsigned milliseconds) {
  pthread_mutex_lock(&Data->lock);
  if (!Data->finished && milliseconds != 0) {
    // A monotonic deadline: clock steps neither shorten nor lengthen the wait.
    const timespec deadline = MonotonicDeadline(milliseconds);
    while (!Data->finished) {
      const int result = pthread_cond_timedwait(&Data->finishedSignal, &Data->lock, &deadline);
      if (result != 0 && result != EINTR) break;
    }
  }
  const bool finished = Data->finished;
  pthread_mutex_unlock(&Data->lock);
  if (finished) Wait();
  return finished;
}

void Thread::Terminate() {
  pthread_mutex_lock(&Data->lock);
  const pthread_t handle = Data->Handle;
  if (Data->finished || handle == pthread_t{}) {
    pthread_mutex_unlock(&Data->lock);
    return;
  }
  pthread_mutex_unlock(&Data->lock);
  if (IsCallingThread(handle)) {
    // Unwinds this thread; the exit code stays -1 and the owner still joins it.
    pthread_exit(reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)));
  }
  // The cancelled thread unwinds and marks itself finished; the join waits for
  // that, so the lock must not be held here.
  pthread_cancel(handle);
  pthread_join(handle, nullptr);
  Data->Handle = pthread_t{};
}

ThreadId Thread::GetId() { return Data->Handle; }

namespace {

// A thread's scheduling policy, parameter and the policy's priority range.
struct Schedule {
  int policy;
  sched_param parameter;
  int minimum;
  int maximum;
};

// Reads it; an unreadable policy is reported.
bool ReadSchedule(pthread_t handle, Schedule& schedule) {
  if (pthread_getschedparam(handle, &schedule.policy, &schedule.parameter) != 0) {
    SafeAssertFailed("false", __FILE__, __LINE__);
    return false;
  }
  schedule.minimum = sched_get_priority_min(schedule.policy);
  schedule.maximum = sched_get_priority_max(schedule.policy);
  return true;
}

}  // namespace

void Thread::SetPriority(int level) {
  if (Data->Handle == pthread_t{}) {
    SafeAssertFailed("Data->Handle", __FILE__, __LINE__);
    return;
  }
  pthread_mutex_lock(&Data->lock);
  Schedule schedule;
  if (!Data->finished && ReadSchedule(Data->Handle, schedule)) {
    int& priority = schedule.parameter.sched_priority;
    const int middle = (schedule.minimum + schedule.maximum) / 2;
    if (level == kThreadPriorityLowest) priority = schedule.minimum;
    if (level == kThreadPriorityBelowNormal) priority = middle - 1;
    if (level == kThreadPriorityNormal) priority = middle;
    if (level == kThreadPriorityHighest) priority = schedule.maximum;
    pthread_setschedparam(Data->Handle, schedule.policy, &schedule.parameter);
  }
  pthread_mutex_unlock(&Data->lock);
}

int Thread::GetPriority() {
  if (Data->Handle == pthread_t{}) {
    SafeAssertFailed("Data->Handle", __FILE__, __LINE__);
    return kThreadPriorityNormal;
  }
  int level = kThreadPriorityNormal;
  pthread_mutex_lock(&Data->lock);
  Schedule schedule;
  if (!Data->finished && ReadSchedule(Data->Handle, schedule)) {
    const int middle = (schedule.minimum + schedule.maximum) / 2;
    const int p = schedule.parameter.sched_priority;
    if (p <= schedule.minimum) {
      level = kThreadPriorityLowest;
    } else if (p < middle) {
      level = kThreadPriorityBelowNormal;
    } else if (p >= schedule.maximum) {
      level = kThreadPriorityHighest;
    }
  }
  pthread_mutex_unlock(&Data->lock);
  return level;
}

int Thread::GetExitCode() {
  pthread_mutex_lock(&Data->lock);
  const int exitCode = Data->exitCode;
  pthread_mutex_unlock(&Data->lock);
  return exitCode;
}

void SleepMilliseconds(unsigned milliseconds) {
  // An absolute monotonic deadline: an interrupted sleep goes on to the end.
  const timespec deadline = MonotonicDeadline(milliseconds);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

long GetProcessorCount() { return sysconf(_SC_NPROCESSORS_ONLN); }

ThreadId GetCurrentThreadId() { return pthread_self(); }

}  // namespace Common

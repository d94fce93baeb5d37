/*
 * An event is a flag guarded by a mutex, with a condition variable to wake its waiters, who test
 * the flag and not the wake-up itself. Thread start hands a heap record to the new thread, which
 * frees it, and returns a handle that either joins or detaches that thread.
 */
#include "concurrency/interim_sync.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sched.h>

#include <chrono>
#include <thread>

#include "common/error.h"

namespace AppBackup::Concurrency::Detail {

void WaitEvent::Set() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Signals do not add up: two Sets before any Wait release one automatic-reset waiter, not two.
  if (signalled_) return;
  signalled_ = true;
  if (manual_) {
    changed_.notify_all();
  } else {
    changed_.notify_one();
  }
}

void WaitEvent::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  signalled_ = false;
}

bool WaitEvent::Wait(std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (milliseconds == kInfinite) {
    changed_.wait(lock, [this] { return signalled_; });
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signalled_; })) {
    return false;
  }
  // Cleared under the same lock that saw it set, so no second waiter can consume this signal.
  if (!manual_) signalled_ = false;
  return true;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

long GetProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count < 0 ? 0 : count;
}

namespace {

struct ThreadStart {
  int (*entry)(void*);
  void* argument;
};

void* ThreadMain(void* data) {
  ThreadStart start = *static_cast<ThreadStart*>(data);
  delete static_cast<ThreadStart*>(data);
  start.entry(start.argument);
  return nullptr;
}

class PosixThreadHandle final : public ThreadHandle {
 public:
  explicit PosixThreadHandle(pthread_t thread) : thread_(thread) {}
  ~PosixThreadHandle() override {
    if (joinable_) pthread_detach(thread_);
  }
  void Wait() override {
    // A thread joining itself would deadlock; joinable_ stays true then, so the destructor still
    // detaches it.
    if (!joinable_ || IsCurrentThread()) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  bool IsCurrentThread() const override { return pthread_equal(thread_, pthread_self()) != 0; }

 private:
  pthread_t thread_;
  bool joinable_ = true;
};

}  // namespace

std::unique_ptr<ThreadHandle> StartThread(int (*entry)(void*), void* argument) {
  auto* start = new ThreadStart{entry, argument};
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so blocking must precede pthread_create; the
  // caller's mask returns before the result is checked, covering failure too.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  int result = pthread_create(&thread, nullptr, ThreadMain, start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (result != 0) {
    // ThreadMain never ran, so the record is still owned here.
    delete start;
    Common::ThrowError(Common::Error(0x7, ERROR_LOCATION_AT("CreateThread", 128)));
  }
  return std::make_unique<PosixThreadHandle>(thread);
}

}  // namespace AppBackup::Concurrency::Detail

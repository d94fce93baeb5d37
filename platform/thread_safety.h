// Clang thread-safety annotations and the small lock types that carry them.
//
// The macros expand to Clang's capability attributes when the compiler knows
// them and to nothing elsewhere (g++), so annotated code builds everywhere and
// a Clang build with -Wthread-safety checks the lock rules at compile time.
// libstdc++'s std::mutex carries no annotations, so members guarded by a lock
// use Platform::Mutex, which wraps it, with Platform::MutexLock to hold it for
// a scope and Platform::CondVar to wait on it. Header-only, so the platform
// stand-ins and the system above them share it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELTORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELTORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELTORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELTORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELTORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELTORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELTORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELTORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELTORA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELTORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELTORA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELTORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELTORA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELTORA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELTORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELTORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELTORA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELTORA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELTORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Platform {

// A plain (non-recursive) mutex that the analysis can follow. It also meets
// the standard Lockable requirements (lock, try_lock, unlock).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  // Tells the analysis that the caller holds the lock (for callbacks whose
  // caller took it).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for the enclosing scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable whose waits require the Mutex they release while
// waiting; the lock is held again when a wait returns.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cond_.wait(lock);
    lock.release();
  }

  template <typename Predicate>
  void Wait(Mutex& mutex, Predicate done) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cond_.wait(lock, done);
    lock.release();
  }

  // False when the deadline passed first (monotonic clock).
  template <typename Predicate>
  bool WaitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline, Predicate done) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool result = cond_.wait_until(lock, deadline, done);
    lock.release();
    return result;
  }

  void Signal() { cond_.notify_one(); }
  void SignalAll() { cond_.notify_all(); }

 private:
  std::condition_variable cond_;
};

}  // namespace Platform

// Mutex: a recursive lock that never fails to initialise. An unlock by a
// thread that does not own it is reported as an assertion.
#pragma once

#include <pthread.h>

namespace Common {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  void Lock();
  // True when the lock was taken (also again by its owner).
  bool TryLock();
  void Unlock();

  // For std::lock_guard and std::unique_lock.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace Common

// Mutex: a recursive lock that never fails to initialise. An unlock by a
// thread that does not own it is reported as an assertion. It is a capability
// for Clang's thread-safety analysis: members it guards are GUARDED_BY it and
// are touched under a MutexLock. (The analysis does not follow recursion: code
// that holds the lock calls the REQUIRES form of a function, not the locking
// one.)
#pragma once

#include <pthread.h>

#include "platform/thread_safety.h"

namespace Common {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  void Lock() ACQUIRE();
  // True when the lock was taken (also again by its owner).
  bool TryLock() TRY_ACQUIRE(true);
  void Unlock() RELEASE();

  // For MutexLock and the standard scope guards.
  void lock() ACQUIRE() { Lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryLock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// Holds a Mutex for the enclosing scope (Unlock and Lock step out and back in).
using MutexLock = Platform::ScopedLock<Mutex>;

}  // namespace Common

// Internal to the byte-range lock layer (file_lock.h): the pthread mutexes of
// its tables and files, locked and unlocked with their results checked. The
// layer uses raw pthread mutexes because a file's mutex is recursive and a
// lock waiter sleeps on it with a condition variable.
#pragma once

#include <pthread.h>

#include "file/file_lock_trace.h"

namespace LinuxEx {

inline void LockMutex(pthread_mutex_t* mutex) {
  const int res = ::pthread_mutex_lock(mutex);
  LX_CHECK(res == 0, 185);
}

inline void UnlockMutex(pthread_mutex_t* mutex) {
  const int res = ::pthread_mutex_unlock(mutex);
  LX_CHECK(res == 0, 191);
}

// Holds a mutex of the layer until it goes out of scope or is unlocked, also
// when memory runs out in between.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t* mutex) : mutex_(mutex) { LockMutex(mutex_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() {
    if (locked_) UnlockMutex(mutex_);
  }
  void Lock() {
    LockMutex(mutex_);
    locked_ = true;
  }
  void Unlock() {
    locked_ = false;
    UnlockMutex(mutex_);
  }

 private:
  pthread_mutex_t* mutex_;
  bool locked_ = true;
};

}  // namespace LinuxEx

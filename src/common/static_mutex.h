// StaticMutex: a recursive lock for objects with static storage duration. A
// zero-filled object is an unlocked mutex, so it works before its constructor
// has run and after its destructor has run. An uncontended Lock or Unlock is
// one atomic add and a few plain stores; a semaphore exists only while threads
// contend (the destructor frees it once nobody contends).
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "platform/thread_safety.h"

namespace Common {

class CAPABILITY("mutex") StaticMutex {
 public:
  // Changes nothing: state gathered before construction is kept.
  StaticMutex();
  StaticMutex(const StaticMutex&) = delete;
  StaticMutex& operator=(const StaticMutex&) = delete;
  ~StaticMutex();

  void Lock() ACQUIRE();
  void Unlock() RELEASE();

  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  sem_t* GetSemaphore();
  void ReleaseSemaphoreIfIdle();

  // No member initialisers: construction must not overwrite a zero-filled
  // object that is already in use.
  std::int64_t users_;      // holders and threads about to wait (atomic)
  std::int64_t recursion_;  // owner only
  pthread_t owner_;         // 0 when free (atomic)
  sem_t* semaphore_;        // 0: none; all ones: being released (atomic)
  unsigned char Guard[3];   // zero in every valid object
  unsigned char destroyed_;
};

}  // namespace Common

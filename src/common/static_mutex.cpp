/*
 * Implements a recursive lock whose state is a count of users, an owner and a semaphore made on
 * first contention. Lock adds itself to the count and either enters, recurses or sleeps; Unlock
 * takes itself off and wakes one sleeper if users remain. Once the destructor has run, each Lock
 * also tries to free the semaphore again.
 */
#include "common/static_mutex.h"

#include <cstdint>

#include "common/safe_assert.h"

namespace Common {
namespace {

// All ones is not a valid address for a sem_t, so it can mark the short time in which the
// semaphore is being released.
sem_t* const kReleasing = reinterpret_cast<sem_t*>(~std::uintptr_t{0});

}  // namespace

StaticMutex::StaticMutex() {
  // Atomic reads: the bytes may have been written before construction.
  const bool guardSet = __atomic_load_n(&Guard[0], __ATOMIC_RELAXED) || __atomic_load_n(&Guard[1], __ATOMIC_RELAXED) ||
                        __atomic_load_n(&Guard[2], __ATOMIC_RELAXED);
  if (guardSet) SafeAssertFailed("!(Guard[0] || Guard[1] || Guard[2])", __FILE__, __LINE__);
}

StaticMutex::~StaticMutex() {
  Lock();
  destroyed_ = 1;
  ReleaseSemaphoreIfIdle();
  Unlock();
}

sem_t* StaticMutex::GetSemaphore() {
  while (true) {
    sem_t* current = __atomic_load_n(&semaphore_, __ATOMIC_SEQ_CST);
    if (current == kReleasing) {
      // The owner is releasing it; that takes a few instructions.
      continue;
    }
    if (current) return current;
    auto* created = new sem_t;
    sem_init(created, 0, 0);
    sem_t* expected = nullptr;
    // When two threads create one at once, the loser deletes its own and loops to pick up the
    // winner's.
    if (__atomic_compare_exchange_n(&semaphore_, &expected, created, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      return created;
    }
    sem_destroy(created);
    delete created;
  }
}

void StaticMutex::ReleaseSemaphoreIfIdle() {
  sem_t* old = __atomic_exchange_n(&semaphore_, kReleasing, __ATOMIC_SEQ_CST);
  // The owner counts once per recursion level. With recursion 2 and one waiter, users_ is 3, so
  // the semaphore is put back.
  if (__atomic_load_n(&users_, __ATOMIC_SEQ_CST) > recursion_) {
    __atomic_store_n(&semaphore_, old, __ATOMIC_SEQ_CST);  // somebody waits or is about to
    return;
  }
  __atomic_store_n(&semaphore_, nullptr, __ATOMIC_SEQ_CST);
  if (old) {
    sem_destroy(old);
    delete old;
  }
}

void StaticMutex::Lock() {
  const pthread_t self = pthread_self();
  // The first user enters without a semaphore; a count above 0 means the lock is held or being
  // handed over.
  if (__atomic_fetch_add(&users_, 1, __ATOMIC_SEQ_CST) == 0) {
    recursion_ = 1;
    __atomic_store_n(&owner_, self, __ATOMIC_SEQ_CST);
  } else if (pthread_equal(__atomic_load_n(&owner_, __ATOMIC_SEQ_CST), self)) {
    ++recursion_;
  } else {
    sem_t* semaphore = GetSemaphore();
    while (sem_wait(semaphore) != 0) {
    }
    recursion_ = 1;
    __atomic_store_n(&owner_, self, __ATOMIC_SEQ_CST);
  }
  if (destroyed_) ReleaseSemaphoreIfIdle();
}

void StaticMutex::Unlock() {
  if (--recursion_ > 0) {
    __atomic_fetch_sub(&users_, 1, __ATOMIC_SEQ_CST);
    return;
  }
  // Cleared before the count drops: at count 0 another thread may enter and store itself, and a
  // later clear would erase it.
  __atomic_store_n(&owner_, pthread_t{}, __ATOMIC_SEQ_CST);
  if (__atomic_sub_fetch(&users_, 1, __ATOMIC_SEQ_CST) > 0) sem_post(GetSemaphore());
}

}  // namespace Common

/*
 * Forwards to a recursive pthread mutex, where an owner's repeated lock needs its own Unlock; a
 * failed unlock is reported and changes nothing.
 */
#include "common/mutex.h"

#include "common/safe_assert.h"

namespace Common {

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::Lock() { pthread_mutex_lock(&mutex_); }

bool Mutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

void Mutex::Unlock() {
  const int ret = pthread_mutex_unlock(&mutex_);
  if (ret != 0) SafeAssertFailed("ret == 0 && \"Probably unlock from non-owner thread!\"", __FILE__, __LINE__);
}

}  // namespace Common

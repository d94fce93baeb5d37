/*
 * Drives one event from a count of registered waiters; each registration needs its Wait, or a
 * release never returns.
 */
#include "concurrency/waiters_counter.h"

#include "common/disposable.h"
#include "common/thread.h"

namespace AppBackup::Concurrency {

void WaitersCounter::AddWaiter() {
  if (waiters_.fetch_add(1) == 0) event_.Reset();
}

void WaitersCounter::Wait() {
  if (waiters_.load() <= 0) ThrowAssertionError(ERROR_LOCATION_AT("Wait", 41), "WaitersCount > 0");
  event_.Wait();
  waiters_.fetch_sub(1);
}

void WaitersCounter::ReleaseAll() {
  while (waiters_.load() != 0) {
    // Repeated because a first AddWaiter raises the count before its Reset, which can undo one
    // Set; the next round opens the gate again.
    event_.Set();
    Common::SleepMilliseconds(0);
  }
}

}  // namespace AppBackup::Concurrency

/*
 * Blocks threads on a condition variable per Wait call rather than one per event. Wait queues a
 * Waiter in the event's list, and Set walks that list in arrival order and writes wokenBy in those
 * it wakes. Whoever writes wokenBy first, Set or the timeout, decides the result. Set takes the
 * event's lock before a waiter's, while Wait never holds both, so the two cannot deadlock.
 */
#include "common/event.h"
#include "common/date_time.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/safe_assert.h"

namespace Common {

// One blocked Wait call, on the waiting thread's stack.
struct Event::Waiter {
  pthread_cond_t condition;
  pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  // Null while waiting, the event that woke it, or kTimedOut.
  Event* wokenBy = nullptr;

  Waiter() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must be the clock the deadline is measured on, since pthread_cond_timedwait compares the
    // two.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ~Waiter() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&lock);
  }
};

namespace {

// Not null, so Set passes over the waiter, and not the address of an event, so Wait returns false.
Event* const kTimedOut = reinterpret_cast<Event*>(~std::uintptr_t{0});

}  // namespace

Event::Event(bool manualReset, bool initiallySignalled) : manualReset_(manualReset), signalled_(initiallySignalled) {}

Event::~Event() {
  pthread_mutex_lock(&lock_);
  if (Waiters) {
    if (!Waiters->empty()) {
      SafeAssertFailed("EVENT_DATA.Waiters->empty() || !\"Destroying Event which is being Wait()'ed for\"", __FILE__,
                       __LINE__);
    }
    delete Waiters;
    Waiters = nullptr;
  }
  pthread_mutex_unlock(&lock_);
  pthread_mutex_destroy(&lock_);
}

void Event::Set() {
  pthread_mutex_lock(&lock_);
  if (!signalled_) {
    signalled_ = true;
    if (Waiters) {
      for (Waiter* waiter : *Waiters) {
        if (!waiter) {
          SafeAssertFailed("waiter", __FILE__, __LINE__);
          continue;
        }
        pthread_mutex_lock(&waiter->lock);
        bool stop = false;
        // A waiter already woken or timed out stays listed until it removes itself; skipping it
        // passes the signal to the next one.
        if (!waiter->wokenBy) {
          waiter->wokenBy = this;
          pthread_cond_signal(&waiter->condition);
          if (!manualReset_) {
            // The signal now belongs to this waiter, so no other Wait can take it first.
            signalled_ = false;
            stop = true;
          }
        }
        pthread_mutex_unlock(&waiter->lock);
        if (stop) break;
      }
    }
  }
  pthread_mutex_unlock(&lock_);
}

void Event::Reset() {
  pthread_mutex_lock(&lock_);
  signalled_ = false;
  pthread_mutex_unlock(&lock_);
}

bool Event::Wait(unsigned milliseconds) {
  pthread_mutex_lock(&lock_);
  if (signalled_) {
    signalled_ = manualReset_;
    pthread_mutex_unlock(&lock_);
    return true;
  }
  if (milliseconds == 0) {
    pthread_mutex_unlock(&lock_);
    return false;
  }
  Waiter waiter;
  if (!Waiters) Waiters = new std::vector<Waiter*>;
  Waiters->push_back(&waiter);
  pthread_mutex_unlock(&lock_);

  pthread_mutex_lock(&waiter.lock);
  if (milliseconds == kInfinite) {
    // Guards against spurious wakeups, and against a Set that came between the two locks: wokenBy
    // is then already set and the wait is skipped.
    while (!waiter.wokenBy) {
      const int res = pthread_cond_wait(&waiter.condition, &waiter.lock);
      if (res != 0) SafeAssertFailed("res == 0 || !\"pthread_cond_wait() failed\"", __FILE__, __LINE__);
    }
  } else {
    // Monotonic: a step of the wall clock does not change the wait.
    const timespec deadline = MonotonicDeadline(milliseconds);
    while (!waiter.wokenBy) {
      if (pthread_cond_timedwait(&waiter.condition, &waiter.lock, &deadline) == ETIMEDOUT) break;
    }
    if (!waiter.wokenBy) waiter.wokenBy = kTimedOut;  // no later Set picks this waiter
  }
  // A Set that got in just before the timeout was recorded still counts as success.
  const bool result = waiter.wokenBy == this;
  pthread_mutex_unlock(&waiter.lock);
  if (milliseconds == kInfinite && !result) SafeAssertFailed("millisec != ~0U || result", __FILE__, __LINE__);

  pthread_mutex_lock(&lock_);
  // Set reaches waiters only under lock_, so once removed here the one on this stack can go.
  Waiters->erase(std::remove(Waiters->begin(), Waiters->end(), &waiter), Waiters->end());
  pthread_mutex_unlock(&lock_);
  return result;
}

}  // namespace Common

// Event: a resettable signal in the style of a Windows event. A manual-reset
// event stays signalled until Reset and wakes every waiter; an automatic-reset
// event wakes exactly the longest-waiting thread and is consumed by it, or,
// with nobody waiting, stays signalled until the next Wait consumes it.
// Waits use the monotonic clock. Failures are assertions, never throws.
#pragma once

#include <pthread.h>

#include <vector>

namespace Common {

class Event {
 public:
  static constexpr unsigned kInfinite = 0xFFFFFFFFu;

  Event(bool manualReset, bool initiallySignalled);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void Set();
  void Reset();
  // True when this event was signalled for the caller within `milliseconds`
  // (kInfinite: without limit; 0: only a test).
  bool Wait(unsigned milliseconds);
  bool Wait() { return Wait(kInfinite); }

  struct Waiter;

 private:
  pthread_mutex_t lock_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  std::vector<Waiter*>* Waiters = nullptr;  // blocked waits in arrival order
  bool manualReset_;
  bool signalled_;
};

}  // namespace Common

// WaitersCounter: a gate that lets threads wait until another thread releases
// them all, and lets the releasing thread know when every waiter has passed.
// Registration (AddWaiter) is separate from waiting (Wait), so a thread can
// register while it still holds a lock the releaser needs and wait after
// letting it go; a release in between is not lost.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/event.h"

namespace AppBackup::Concurrency {

class WaitersCounter {
 public:
  WaitersCounter() = default;
  WaitersCounter(const WaitersCounter&) = delete;
  WaitersCounter& operator=(const WaitersCounter&) = delete;

  // The first waiter closes the gate.
  void AddWaiter();
  // Waits until the gate opens, then deregisters; only after AddWaiter
  // (otherwise the assertion error "WaitersCount > 0").
  void Wait();
  // Opens the gate; returns when no registered waiter is left.
  void ReleaseAll();

 private:
  Common::Event event_{true, true};
  std::atomic<std::int64_t> waiters_{0};
};

}  // namespace AppBackup::Concurrency

// AsyncDeque: a bounded blocking double-ended queue with an orderly way to
// stop. Producers put items at either end, consumers take from the front, and
// both wait when there is no room or no item. The deque can be closed for new
// data and drained, shut down, terminated with an error, and restarted; every
// stop wakes the waiting threads one by one and waits until each has noticed.
//
// The owner may keep its own bookkeeping under the deque's spin lock, inside
// the critical sections of push and take (the callbacks below), and may take
// the lock itself for its own short steps.
//
// The owner may also hold the consumers back for a while (SetHeldLocked):
// while held, nothing is taken and consumers wait as on an empty deque.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "common/disposable.h"
#include "common/error.h"
#include "common/event.h"
#include "common/safe_assert.h"
#include "common/thread.h"
#include "concurrency/spin_lock.h"

namespace AppBackup::Concurrency {

enum AsyncDequeState : std::uint32_t {
  SV_RUNNING = 0,
  SV_DRAINING = 1,
  SV_NO_MORE_DATA = 2,
  SV_STOPPING = 4,
  SV_SHUTDOWN = 8,
};

template <typename T>
class AsyncDeque {
 public:
  using Lock = SpinLockGuard;
  static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
  static constexpr std::uint32_t kWaitForever = Common::Event::kInfinite;

  // Push flags.
  static constexpr unsigned kPushFront = 1;
  static constexpr unsigned kFailWhenFull = 2;
  static constexpr unsigned kIgnoreLimit = 4;

  struct PushOutcome {
    bool inserted;
    bool stopped;  // ended because the deque is stopping or stopped
    std::size_t size;
  };

  explicit AsyncDeque(std::uint64_t limit = kUnlimited) : limit_(limit) {}
  AsyncDeque(const AsyncDeque&) = delete;
  AsyncDeque& operator=(const AsyncDeque&) = delete;
  ~AsyncDeque() {
    data_.clear();
    Lock lock(lock_);
    if (!IsStopping()) Shutdown();
  }

  // Inserts the item (see the flags); waits for room unless told otherwise.
  // `bookkeeping(const PushOutcome&)` runs under the lock before it is
  // released. A push after a drain began is an assertion error.
  template <typename F>
  bool Push(T item, unsigned flags, F&& bookkeeping) {
    Lock lock(lock_);
    if (state_ & SV_NO_MORE_DATA) {
      lock.Unlock();
      ThrowAssertionError(ERROR_LOCATION_AT("InternalPush", 498), "!(State & SV_NO_MORE_DATA)");
    }
    PushOutcome outcome{false, false, 0};
    for (;;) {
      if (IsStopping()) {
        outcome.stopped = true;
        break;
      }
      if ((flags & kIgnoreLimit) || data_.size() < limit_) {
        if (flags & kPushFront) {
          data_.push_front(std::move(item));
        } else {
          data_.push_back(std::move(item));
        }
        if (freeItemWaiters_ > 0) freeItemEvent_.Set();
        if (data_.size() < limit_ && reductionWaiters_ > 0) reductionEvent_.Set();
        outcome.inserted = true;
        break;
      }
      if (flags & kFailWhenFull) break;
      WaitCounted(reductionWaiters_, reductionEvent_, kWaitForever);
    }
    outcome.size = data_.size();
    bookkeeping(static_cast<const PushOutcome&>(outcome));
    return outcome.inserted;
  }
  bool Push(T item, unsigned flags) {
    return Push(std::move(item), flags, [](const PushOutcome&) {});
  }

  // Takes the front item, waiting up to `milliseconds` (kWaitForever: without
  // limit; 0: not at all). `onTaken(T&&)` receives the item under the lock.
  // Returns whether an item was taken. The wait is measured on the steady
  // clock.
  template <typename F>
  bool Take(std::uint32_t milliseconds, F&& onTaken) {
    const bool timed = milliseconds != kWaitForever;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timed ? milliseconds : 0);
    bool timedOut = false;
    Lock lock(lock_);
    for (;;) {
      if (IsStopping()) return false;
      if (!data_.empty() && !held_) {
        T item = std::move(data_.front());
        data_.pop_front();
        if (reductionWaiters_ > 0) reductionEvent_.Set();
        onTaken(std::move(item));
        if ((!data_.empty() || (state_ & SV_NO_MORE_DATA)) && freeItemWaiters_ > 0) freeItemEvent_.Set();
        return true;
      }
      if (data_.empty() && (state_ & SV_NO_MORE_DATA) && freeItemWaiters_ >= reductionWaiters_) return false;
      if (timed && timedOut) return false;
      const std::uint32_t wait = timed ? RemainingMilliseconds(deadline) : kWaitForever;
      if (!WaitCounted(freeItemWaiters_, freeItemEvent_, wait)) timedOut = true;
    }
  }

  // Closes the deque for new data, waits until every item has been taken,
  // shuts it down; returns the final state.
  std::uint32_t Drain() {
    Lock lock(lock_);
    if (!(state_ & SV_NO_MORE_DATA)) {
      if (IsStopping()) {
        state_ |= SV_NO_MORE_DATA;
      } else {
        state_ |= SV_NO_MORE_DATA | SV_DRAINING;
        while (data_.size() + reductionWaiters_ < freeItemWaiters_ && !IsStopping()) {
          freeItemEvent_.Set();
          lock.Unlock();
          stateEvent_.Wait();
          lock.Lock();
        }
        state_ &= ~std::uint32_t{SV_DRAINING};
      }
    }
    while (!IsStopping() && (!data_.empty() || reductionWaiters_ > 0)) {
      WaitCounted(reductionWaiters_, reductionEvent_, kWaitForever);
      if (reductionWaiters_ != 0) reductionEvent_.Set();
      YieldUnlocked();
    }
    Shutdown();
    return state_;
  }

  // Brings a shut-down deque, or an idle empty running one, back to running and
  // forgets the termination error.
  void Restart() {
    Lock lock(lock_);
    if (!(state_ & SV_SHUTDOWN) && !(state_ == SV_RUNNING && data_.empty())) {
      lock.Unlock();
      ThrowAssertionError(ERROR_LOCATION_AT("Restart", 455),
                          "((State & SV_SHUTDOWN) != 0) || ((State == SV_RUNNING) && Data.empty())");
    }
    if (freeItemWaiters_) Common::SafeAssertFailed("!FreeItemWaitersCount", __FILE__, 456);
    if (reductionWaiters_) Common::SafeAssertFailed("!ReductionWaitersCount", __FILE__, 457);
    if (stopAcquiringWaiters_) Common::SafeAssertFailed("!StopAcquiringWaitersCount", __FILE__, 458);
    if (stopPostingWaiters_) Common::SafeAssertFailed("!StopPostingWaitersCount", __FILE__, 459);
    terminationError_ = Common::NoError;
    state_ = SV_RUNNING;
  }

  // Drops every item, keeps the first error, shuts the deque down. Returns
  // whether the deque was not shut down before. An empty error is an assertion
  // error.
  bool Terminate(const Common::Error& error) {
    if (error.IsSuccess()) ThrowAssertionError(ERROR_LOCATION_AT("Terminate", 347), "error");
    std::deque<T> removed;
    bool wasRunning;
    {
      Lock lock(lock_);
      removed.swap(data_);
      wasRunning = !(state_ & SV_SHUTDOWN);
      if (wasRunning && terminationError_.IsSuccess()) terminationError_ = error;
      Shutdown();
    }
    return wasRunning;
  }

  // The no-error value while running; otherwise (after completing the
  // shutdown) the stored error.
  Common::Error GetTerminationError() {
    Lock lock(lock_);
    if (!IsStopping()) return Common::NoError;
    Shutdown();
    return terminationError_;
  }

  // For the owner's own critical sections.
  SpinLock& GetLock() RETURN_CAPABILITY(lock_) { return lock_; }
  // The following need the lock.
  std::uint32_t GetStateLocked() const REQUIRES(lock_) { return state_; }
  bool IsStoppingLocked() const REQUIRES(lock_) { return IsStopping(); }
  std::size_t SizeLocked() const REQUIRES(lock_) { return data_.size(); }
  std::uint64_t GetLimit() const { return limit_; }
  std::uint64_t FreeItemWaitersLocked() const REQUIRES(lock_) { return freeItemWaiters_; }
  std::uint64_t ReductionWaitersLocked() const REQUIRES(lock_) { return reductionWaiters_; }
  // Holds the consumers back, or lets them take again (waking one when items
  // wait).
  void SetHeldLocked(bool held) REQUIRES(lock_) {
    held_ = held;
    if (!held && !data_.empty() && freeItemWaiters_ > 0) freeItemEvent_.Set();
  }
  // Stops the deque: releases every waiting consumer, then every waiting
  // producer, and marks it shut down. Releases and re-takes the lock inside.
  void Shutdown() REQUIRES(lock_) {
    if (state_ & SV_SHUTDOWN) return;
    state_ |= SV_STOPPING;
    while (state_ & SV_DRAINING) {
      stateEvent_.Set();
      YieldUnlocked();
    }
    ReleaseWaiters(stopAcquiringWaiters_, freeItemWaiters_, freeItemEvent_);
    ReleaseWaiters(stopPostingWaiters_, reductionWaiters_, reductionEvent_);
    if (!data_.empty()) Common::SafeAssertFailed("Data.empty()", __FILE__, 614);
    state_ = (state_ & ~std::uint32_t{SV_STOPPING}) | SV_SHUTDOWN;
  }

 private:
  bool IsStopping() const REQUIRES(lock_) { return (state_ & (SV_STOPPING | SV_SHUTDOWN)) != 0; }

  // A woken waiter tells a draining or stopping thread that it has noticed.
  void AnswerStopper() REQUIRES(lock_) {
    if ((state_ & SV_DRAINING) || stopAcquiringWaiters_ != 0 || stopPostingWaiters_ != 0) stateEvent_.Set();
  }

  // Waits on `event` counted in `waiters`, with the lock released; then
  // answers a stopper. True when the event was set.
  bool WaitCounted(std::uint64_t& waiters, Common::Event& event, std::uint32_t milliseconds) REQUIRES(lock_) {
    ++waiters;
    lock_.Unlock();
    const bool signalled = event.Wait(milliseconds);
    lock_.Lock();
    --waiters;
    AnswerStopper();
    return signalled;
  }

  void YieldUnlocked() REQUIRES(lock_) {
    lock_.Unlock();
    Common::SleepMilliseconds(0);
    lock_.Lock();
  }

  // Wakes the `waiters` one at a time and waits for each answer; then waits
  // until every other thread in the same phase is done too.
  void ReleaseWaiters(std::uint64_t& phase, const std::uint64_t& waiters, Common::Event& event) REQUIRES(lock_) {
    ++phase;
    while (waiters > 0) {
      event.Set();
      lock_.Unlock();
      stateEvent_.Wait();
      lock_.Lock();
    }
    --phase;
    while (phase != 0) {
      stateEvent_.Set();
      YieldUnlocked();
    }
  }

  static std::uint32_t RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    if (left >= static_cast<long long>(kWaitForever)) return kWaitForever - 1;
    return static_cast<std::uint32_t>(left);
  }

  const std::uint64_t limit_;
  SpinLock lock_;
  std::deque<T> data_ GUARDED_BY(lock_);
  std::uint64_t freeItemWaiters_ GUARDED_BY(lock_) = 0;
  std::uint64_t reductionWaiters_ GUARDED_BY(lock_) = 0;
  std::uint64_t stopAcquiringWaiters_ GUARDED_BY(lock_) = 0;
  std::uint64_t stopPostingWaiters_ GUARDED_BY(lock_) = 0;
  Common::Event freeItemEvent_{false, false};
  Common::Event reductionEvent_{false, false};
  Common::Event stateEvent_{false, false};
  std::uint32_t state_ GUARDED_BY(lock_) = SV_RUNNING;
  bool held_ GUARDED_BY(lock_) = false;
  Common::Error terminationError_ GUARDED_BY(lock_);
};

}  // namespace AppBackup::Concurrency

// A spin lock for critical sections of a few pointer operations, and the
// holders that give an object one such lock. Never held across a wait, a
// listener call or any blocking call. Not recursive, not fair.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/thread_safety.h"

namespace AppBackup {

class CAPABILITY("spin lock") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // Spins, then yields, then sleeps 1 microsecond on every other attempt;
  // never gives up.
  void Lock() noexcept ACQUIRE();
  void Unlock() noexcept RELEASE() { word_.store(0, std::memory_order_release); }

  // BasicLockable, for the scope guards.
  void lock() noexcept ACQUIRE() { Lock(); }
  void unlock() noexcept RELEASE() { Unlock(); }

  // Tells the analysis that the caller holds the lock (for callbacks whose
  // caller took it); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::atomic<std::uint32_t> word_{0};
};

using SpinLockGuard = Platform::ScopedLock<SpinLock>;

template <typename LockT>
class GuardHolder;

// Owns the lock. A virtual base of the listener holders, so that an object with
// several holders has exactly one lock for all of them. The lock is shared with
// the holders' collections, which registration handles may keep alive after
// the object has gone.
template <>
class GuardHolder<SpinLock> {
 public:
  GuardHolder() : lock_(std::make_shared<SpinLock>()) {}
  GuardHolder(const GuardHolder&) = delete;
  GuardHolder& operator=(const GuardHolder&) = delete;
  virtual ~GuardHolder() = default;

  SpinLock& GetGuard() const { return *lock_; }
  const std::shared_ptr<SpinLock>& GetGuardOwner() const { return lock_; }

 private:
  std::shared_ptr<SpinLock> lock_;
};

// Refers to a lock owned elsewhere; a null pointer means no locking.
template <>
class GuardHolder<SpinLock*> {
 public:
  explicit GuardHolder(SpinLock* lock) : lock_(lock) {}
  GuardHolder(const GuardHolder&) = delete;
  GuardHolder& operator=(const GuardHolder&) = delete;
  virtual ~GuardHolder() = default;

  SpinLock* GetGuard() const { return lock_; }

 private:
  SpinLock* lock_;
};

}  // namespace AppBackup

// Internal to progress units (progress_unit.h): the observers that carry the
// changes of the units up the tree. Every unit owns one; the root observer
// owns the tree's handler, and every other observer passes the changes on to
// its master (the parent composite, which recomputes and tells its own
// observer). All of them run under the tree lock that the unit's caller took;
// each keeps a reference to that lock, so that the lock outlives every object
// of its tree.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "concurrency/progress_handler.h"

namespace AppBackup {

using TreeLock = std::shared_ptr<Common::Mutex>;

// A unit, wrapper or observer that is finalized once, with an error (empty
// means success).
class Finalizable {
 public:
  virtual ~Finalizable() = default;
  virtual void Finalize(const Common::Error& error) = 0;
};

// Runs every step of a finalization even when one fails, so that no handler
// misses its outcome; the first failure is thrown at the end.
class FailureKeeper {
 public:
  template <typename Step>
  void Run(Step&& step) {
    try {
      step();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }
  void RethrowFirst() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

class ProgressObserver;

// How an observer reaches its master: owning it, or only observing it.
struct MasterLink {
  bool weak = false;
  std::shared_ptr<ProgressObserver> master;
  std::weak_ptr<ProgressObserver> weak_master;
};

class ProgressObserver : public virtual Finalizable {
 public:
  virtual const TreeLock& GetMutex() = 0;
  virtual void OnChangedCurrent(double old_value, double new_value) = 0;
  virtual void OnChangedTotal(double old_value, double new_value) = 0;
  // Routed up to the root observer, which makes the observer of a new unit.
  virtual std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(const MasterLink& link,
                                                                       const std::string& name) = 0;
  // Throws 0x15D0015 at `location` once the observer has been finalized.
  virtual void EnsureValidity(Common::ErrorLocation location) = 0;
};

// Told by a registered subunit when it has been finalized.
class FinalizeObserver {
 public:
  virtual ~FinalizeObserver() = default;
  virtual void OnSubunitFinalized(Finalizable* subunit, const Common::Error& error) = 0;
};

// The wrapper of a registered children-driven composite: the composite
// finalizes itself through it, so that its parent learns of it at once, with
// the composite's chained errors.
class SelfFinalization {
 public:
  virtual ~SelfFinalization() = default;
  virtual void FinalizeFromTarget(const Common::Error& error) = 0;
};

// The observer of the root composite of a new tree: owns a new tree lock and
// `handler`, sends it the composite's fraction in steps out of `scale` (at
// once SetProgress(0, scale)), and makes the observers of every other unit of
// the tree: an anonymous unit's passes its changes on to its master, a named
// unit's also reports the unit's per cent to the handler that `handler` makes
// for that name.
std::unique_ptr<ProgressObserver> CreateRootProgressObserver(const std::shared_ptr<RootProgressHandler>& handler,
                                                             std::uint32_t scale);

// The master of detached subunits: swallows their changes and completion.
std::shared_ptr<ProgressObserver> CreateDetachedMaster(const MasterLink& link, TreeLock tree_lock);

}  // namespace AppBackup

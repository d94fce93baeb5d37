#include "concurrency/progress_observer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/disposable.h"

namespace AppBackup {
namespace {

std::uint32_t ComputeSteps(double current, double total, std::uint32_t scale) {
  if (!(total > 0)) return 0;
  double fraction = current / total;
  fraction = fraction < 1 ? std::max(fraction, 0.0) : 1.0;
  return static_cast<std::uint32_t>(std::floor(fraction * scale + 0.5));
}

// An observer with a master: passes every change on to it.
class ProgressObserverSlave : public virtual ProgressObserver {
 public:
  ProgressObserverSlave(const MasterLink& link, TreeLock tree_lock)
      : weak_(link.weak), master_(link.master), weak_master_(link.weak_master), tree_lock_(std::move(tree_lock)) {}

  const TreeLock& GetMutex() override { return tree_lock_; }
  void OnChangedCurrent(double old_value, double new_value) override {
    GetObserver()->OnChangedCurrent(old_value, new_value);
  }
  void OnChangedTotal(double old_value, double new_value) override {
    GetObserver()->OnChangedTotal(old_value, new_value);
  }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(const MasterLink& link,
                                                               const std::string& name) override {
    return GetObserver()->CreateUnitProgressObserver(link, name);
  }

 protected:
  // The master; a weak master that no longer exists fails the assertion.
  std::shared_ptr<ProgressObserver> GetObserver() {
    if (!weak_) return master_;
    std::shared_ptr<ProgressObserver> result = weak_master_.lock();
    if (!result) ThrowAssertionError(ERROR_LOCATION_AT("GetObserver", __LINE__), "!!result");
    return result;
  }
  // The master for the final notice of a finalization; none when it no longer
  // exists (a parent being destroyed has nothing left to count).
  std::shared_ptr<ProgressObserver> FindObserver() { return weak_ ? weak_master_.lock() : master_; }

 private:
  const bool weak_;
  const std::shared_ptr<ProgressObserver> master_;
  const std::weak_ptr<ProgressObserver> weak_master_;
  const TreeLock tree_lock_;
};

// An observer with a handler of its own, which receives the observed unit's
// fraction in steps out of `scale` and, at the end, full steps and the error.
class ProgressObserverBase : public virtual ProgressObserver, public Disposable {
 public:
  ProgressObserverBase(std::shared_ptr<ProgressHandler> handler, std::uint32_t scale)
      : handler_(std::move(handler)), scale_(scale) {
    handler_->SetProgress(0, scale_);
  }

  void OnChangedCurrent(double, double new_value) override {
    EnsureValidity(ERROR_LOCATION_AT("OnChangedCurrent", __LINE__));
    current_ = new_value;
    Report();
  }
  void OnChangedTotal(double, double new_value) override {
    EnsureValidity(ERROR_LOCATION_AT("OnChangedTotal", __LINE__));
    total_ = new_value;
    Report();
  }
  void Finalize(const Common::Error& error) override {
    EnsureValidity(ERROR_LOCATION_AT("Finalize", __LINE__));
    stored_error_ = error;
    Dispose();
  }
  void EnsureValidity(Common::ErrorLocation location) override { ::AppBackup::EnsureValidity(AliveWord(), location); }

 protected:
  std::intptr_t OnDispose() override {
    current_ = total_;
    Report();
    handler_->Finalize(stored_error_);
    return 0;
  }
  // Finalizes an observer that is destroyed while alive, under the tree lock.
  void DisposeOnDestruction() {
    const TreeLock lock = GetMutex();
    Common::MutexLock guard(*lock);
    DisposeNoThrow();
  }

  double current_ = 0;
  double total_ = 0;

 private:
  void Report() {
    const std::uint32_t steps = ComputeSteps(current_, total_, scale_);
    if (steps == last_steps_) return;
    last_steps_ = steps;
    handler_->SetProgress(steps, scale_);
  }

  const std::shared_ptr<ProgressHandler> handler_;
  const std::uint32_t scale_;
  std::uint32_t last_steps_ = 0;
  Common::Error stored_error_;
};

// The observer of an anonymous unit: passes the changes on; at the end tells
// the master that the unit is complete. The error is not kept.
class TranslatingProgressObserver : public ProgressObserverSlave, public Disposable {
 public:
  TranslatingProgressObserver(const MasterLink& link, TreeLock tree_lock)
      : ProgressObserverSlave(link, std::move(tree_lock)) {}
  ~TranslatingProgressObserver() override { DisposeOnDestruction(); }

  void Finalize(const Common::Error&) override { Dispose(); }
  void OnChangedCurrent(double old_value, double new_value) override {
    EnsureValidity(ERROR_LOCATION_AT("OnChangedCurrent", __LINE__));
    ProgressObserverSlave::OnChangedCurrent(old_value, new_value);
    last_current_ = new_value;
  }
  void OnChangedTotal(double old_value, double new_value) override {
    EnsureValidity(ERROR_LOCATION_AT("OnChangedTotal", __LINE__));
    ProgressObserverSlave::OnChangedTotal(old_value, new_value);
    last_total_ = new_value;
  }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(const MasterLink& link,
                                                               const std::string& name) override {
    EnsureValidity(ERROR_LOCATION_AT("CreateUnitProgressObserver", __LINE__));
    return ProgressObserverSlave::CreateUnitProgressObserver(link, name);
  }
  void EnsureValidity(Common::ErrorLocation location) override { ::AppBackup::EnsureValidity(AliveWord(), location); }

 protected:
  std::intptr_t OnDispose() override {
    if (std::shared_ptr<ProgressObserver> master = FindObserver()) master->OnChangedCurrent(last_current_, last_total_);
    return 0;
  }
  void DisposeOnDestruction() {
    const TreeLock lock = GetMutex();
    Common::MutexLock guard(*lock);
    DisposeNoThrow();
  }

 private:
  double last_current_ = 0;
  double last_total_ = 0;
};

// The master of detached subunits: swallows their changes and completion.
class TranslatingProgressObserverStub final : public TranslatingProgressObserver {
 public:
  using TranslatingProgressObserver::TranslatingProgressObserver;
  ~TranslatingProgressObserverStub() override { DisposeOnDestruction(); }

  void OnChangedCurrent(double, double) override { EnsureValidity(ERROR_LOCATION_AT("OnChangedCurrent", __LINE__)); }
  void OnChangedTotal(double, double) override { EnsureValidity(ERROR_LOCATION_AT("OnChangedTotal", __LINE__)); }

 protected:
  std::intptr_t OnDispose() override { return 0; }
};

// The observer of a named unit: reports the unit's per cent to the unit's own
// handler and passes every change on to its master.
class UnitProgressObserver final : public ProgressObserverBase, public ProgressObserverSlave {
 public:
  UnitProgressObserver(std::shared_ptr<ProgressHandler> handler, const MasterLink& link, TreeLock tree_lock)
      : ProgressObserverBase(std::move(handler), 100), ProgressObserverSlave(link, std::move(tree_lock)) {}
  ~UnitProgressObserver() override { DisposeOnDestruction(); }

  void OnChangedCurrent(double old_value, double new_value) override {
    ProgressObserverBase::OnChangedCurrent(old_value, new_value);
    GetObserver()->OnChangedCurrent(old_value, new_value);
  }
  void OnChangedTotal(double old_value, double new_value) override {
    ProgressObserverBase::OnChangedTotal(old_value, new_value);
    GetObserver()->OnChangedTotal(old_value, new_value);
  }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(const MasterLink& link,
                                                               const std::string& name) override {
    EnsureValidity(ERROR_LOCATION_AT("CreateUnitProgressObserver", __LINE__));
    return ProgressObserverSlave::CreateUnitProgressObserver(link, name);
  }

 private:
  // The master first (the unit counts as complete in its parent), then the
  // unit's own handler, which gets its outcome even when the master fails.
  std::intptr_t OnDispose() override {
    FailureKeeper failures;
    failures.Run([&] {
      if (std::shared_ptr<ProgressObserver> master = FindObserver()) master->OnChangedCurrent(current_, total_);
    });
    failures.Run([&] { ProgressObserverBase::OnDispose(); });
    failures.RethrowFirst();
    return 0;
  }
};

// The observer of the root composite: owns the tree lock and the root handler,
// and makes the observers of every other unit of the tree.
class RootProgressObserver final : public ProgressObserverBase {
 public:
  RootProgressObserver(const std::shared_ptr<RootProgressHandler>& handler, std::uint32_t scale)
      : ProgressObserverBase(handler, scale), tree_lock_(std::make_shared<Common::Mutex>()), root_handler_(handler) {}
  ~RootProgressObserver() override { DisposeOnDestruction(); }

  const TreeLock& GetMutex() override { return tree_lock_; }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(const MasterLink& link,
                                                               const std::string& name) override {
    EnsureValidity(ERROR_LOCATION_AT("CreateUnitProgressObserver", __LINE__));
    if (name.empty()) return std::make_unique<TranslatingProgressObserver>(link, tree_lock_);
    std::shared_ptr<ProgressHandler> handler = root_handler_->CreateUnitProgressHandler(name);
    return std::make_unique<UnitProgressObserver>(std::move(handler), link, tree_lock_);
  }

 private:
  const TreeLock tree_lock_;
  const std::shared_ptr<RootProgressHandler> root_handler_;
};

}  // namespace

std::unique_ptr<ProgressObserver> CreateRootProgressObserver(const std::shared_ptr<RootProgressHandler>& handler,
                                                             std::uint32_t scale) {
  return std::make_unique<RootProgressObserver>(handler, scale);
}

std::shared_ptr<ProgressObserver> CreateDetachedMaster(const MasterLink& link, TreeLock tree_lock) {
  return std::make_shared<TranslatingProgressObserverStub>(link, std::move(tree_lock));
}

}  // namespace AppBackup

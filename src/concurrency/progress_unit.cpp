#include "concurrency/progress_unit.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>

#include "common/disposable.h"
#include "common/error_chain.h"
#include "common/mutex.h"

namespace AppBackup {
namespace {

// Observers carry the changes of the units up the tree. Every unit owns one;
// the root observer owns the tree's handler, and every other observer passes
// the changes on to its master (the parent composite, which recomputes and
// tells its own observer). All of them run under the tree lock that the unit's
// caller took; each keeps a reference to that lock, so that the lock outlives
// every object of its tree.
using TreeLock = std::shared_ptr<Common::Mutex>;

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

std::uint32_t ComputeSteps(double current, double total, std::uint32_t scale) {
  if (!(total > 0)) return 0;
  double fraction = current / total;
  fraction = fraction < 1 ? std::max(fraction, 0.0) : 1.0;
  return static_cast<std::uint32_t>(std::floor(fraction * scale + 0.5));
}

double ClampCurrent(double value, double total) { return std::min(total, std::max(value, 0.0)); }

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

// The fields and read operations shared by leaves and composites.
template <typename T>
class ProgressUnitViewImpl : public T {
 public:
  ProgressUnitViewImpl(std::unique_ptr<ProgressObserver> observer, double total)
      : observer_(std::move(observer)), total_(std::max(total, 0.0)) {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    observer_->OnChangedTotal(0, total_);
  }

  double GetTotal() override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    observer_->EnsureValidity(ERROR_LOCATION_AT("GetTotal", __LINE__));
    return total_;
  }
  double GetCurrent() override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    observer_->EnsureValidity(ERROR_LOCATION_AT("GetCurrent", __LINE__));
    return current_;
  }

 protected:
  std::unique_ptr<ProgressObserver> observer_;
  const double total_;
  double current_ = 0;
};

class ProgressUnitImpl final : public ProgressUnitViewImpl<ProgressUnit>, public virtual Finalizable {
 public:
  using ProgressUnitViewImpl::ProgressUnitViewImpl;
  // The observer finalizes itself when it is deleted unfinalized.
  ~ProgressUnitImpl() override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    observer_.reset();
  }

  void SetCurrent(double value) override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    Store(ClampCurrent(value, total_));
  }
  void AddToCurrent(double delta) override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    Store(ClampCurrent(current_ + delta, total_));
  }
  void Finalize(const Common::Error& error) override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    observer_->Finalize(error);
  }

 private:
  void Store(double value) {
    const double old_value = current_;
    current_ = value;
    observer_->OnChangedCurrent(old_value, value);
  }
};

template <typename T>
struct DelegateFor;
template <>
struct DelegateFor<ProgressUnit> {
  using type = ProgressUnitDelegate;
};
template <>
struct DelegateFor<ProgressCompositeUnit> {
  using type = ProgressCompositeUnitDelegate;
};

std::uintptr_t IdentityOf(const Finalizable* subunit) { return reinterpret_cast<std::uintptr_t>(subunit); }

// Wraps a registered subunit: finalizing it finalizes the subunit and then
// tells the parent, if the parent still exists. It locks the tree lock, as the
// parent does when it finalizes its subunits, so that the two never deadlock.
template <typename T>
class ParentDrivingProgressUnit final : public DelegateFor<T>::type,
                                        public virtual Finalizable,
                                        public SelfFinalization,
                                        public Disposable {
 public:
  ParentDrivingProgressUnit(std::shared_ptr<T> target, TreeLock tree_lock, std::weak_ptr<FinalizeObserver> parent)
      : DelegateFor<T>::type(std::move(target)), tree_lock_(std::move(tree_lock)), parent_(std::move(parent)) {}
  ~ParentDrivingProgressUnit() override {
    Common::MutexLock guard(*tree_lock_);
    DisposeNoThrow();
  }

  void Finalize(const Common::Error& error) override {
    Common::MutexLock guard(*tree_lock_);
    // Once the subunit has finalized itself, the caller's Finalize reaches it
    // as it would reach any finalized composite.
    if (finalized_by_target_) {
      this->Target()->Finalize(error);
      return;
    }
    ::AppBackup::EnsureValidity(AliveWord(), ERROR_LOCATION_AT("Finalize", __LINE__));
    stored_error_ = error;
    Dispose();
  }

  void FinalizeFromTarget(const Common::Error& error) override {
    Common::MutexLock guard(*tree_lock_);
    if (!IsAlive()) {
      this->Target()->Finalize(error);
      return;
    }
    finalized_by_target_ = true;
    stored_error_ = error;
    Dispose();
  }

 private:
  // The parent is told even when the subunit's own finalization fails, so that
  // it never waits for a subunit that is over.
  std::intptr_t OnDispose() override {
    FailureKeeper failures;
    failures.Run([&] { this->Target()->Finalize(stored_error_); });
    failures.Run([&] {
      if (std::shared_ptr<FinalizeObserver> parent = parent_.lock()) parent->OnSubunitFinalized(this, stored_error_);
    });
    failures.RethrowFirst();
    return 0;
  }

  const TreeLock tree_lock_;
  const std::weak_ptr<FinalizeObserver> parent_;
  Common::Error stored_error_;
  bool finalized_by_target_ = false;
};

class ProgressCompositeUnitImpl;

// The deleter of the handle of a registered subunit: keeps the parent alive
// while the caller holds the subunit. Releases the subunit, then the parent.
struct LifeCycleCompletion {
  std::shared_ptr<ProgressCompositeUnitImpl> parent;
  std::shared_ptr<Finalizable> subunit;

  template <typename U>
  void operator()(U*) {
    subunit.reset();
    parent.reset();
  }
};

// A composite: its current value is the capped fraction of its subunits'
// currents over its size, times its total. It is the observer of its
// subunits' observers.
class ProgressCompositeUnitImpl final : public ProgressUnitViewImpl<ProgressCompositeUnit>,
                                        public ProgressObserver,
                                        public virtual FinalizeObserver,
                                        public Disposable,
                                        public std::enable_shared_from_this<ProgressCompositeUnitImpl> {
 public:
  // `size` is set for a size-limited composite.
  ProgressCompositeUnitImpl(std::unique_ptr<ProgressObserver> observer, double total, std::uint32_t finalize_method,
                            std::optional<double> size)
      : ProgressUnitViewImpl(std::move(observer), total),
        size_limited_(size.has_value()),
        size_(size.value_or(0)),
        finalize_method_(finalize_method) {}

  // Finalizes the composite with its stored error, then releases its
  // registered subunits (finalizing those still open) and its observer.
  ~ProgressCompositeUnitImpl() override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    DisposeNoThrow();
    registry_.clear();
    observer_.reset();
  }

  std::int32_t GetUnitType() override {
    observer_->EnsureValidity(ERROR_LOCATION_AT("GetUnitType", __LINE__));
    return size_limited_ ? kSizeLimited : kUnlimited;
  }
  double GetSize() override {
    if (size_limited_) {
      observer_->EnsureValidity(ERROR_LOCATION_AT("GetSize", __LINE__));
      return size_;
    }
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    observer_->EnsureValidity(ERROR_LOCATION_AT("GetSize", __LINE__));
    return subunit_totals_;
  }

  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(const std::string& name, double total) override {
    return AddComposite(0, false, name, total, std::nullopt);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(std::uint32_t finalize_method, const std::string& name,
                                                             double total) override {
    return AddComposite(finalize_method, true, name, total, std::nullopt);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(const std::string& name, double total,
                                                             double size) override {
    return AddComposite(0, false, name, total, size);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(std::uint32_t finalize_method, const std::string& name,
                                                             double total, double size) override {
    return AddComposite(finalize_method, true, name, total, size);
  }
  std::shared_ptr<ProgressUnit> AddSubunit(const std::string& name, double total) override {
    return AddLeaf(0, false, name, total);
  }
  std::shared_ptr<ProgressUnit> AddSubunit(std::uint32_t finalize_method, const std::string& name,
                                           double total) override {
    if (finalize_method & PUFM_CHILDREN_DRIVEN) {
      ThrowAssertionError(ERROR_LOCATION_AT("AddSubunit", __LINE__), "!(finalizeMethod & PUFM_CHILDREN_DRIVEN)");
    }
    return AddLeaf(finalize_method, true, name, total);
  }

  // Stores the error (on every call) and finalizes the composite the first time.
  void Finalize(const Common::Error& error) override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    stored_error_ = error;
    Dispose();
  }

  // As the observer of its subunits.
  const TreeLock& GetMutex() override { return observer_->GetMutex(); }
  void OnChangedCurrent(double old_value, double new_value) override {
    observer_->EnsureValidity(ERROR_LOCATION_AT("OnChangedCurrent", __LINE__));
    subunit_currents_ += new_value - old_value;
    Recompute();
  }
  void OnChangedTotal(double old_value, double new_value) override {
    observer_->EnsureValidity(ERROR_LOCATION_AT("OnChangedTotal", __LINE__));
    subunit_totals_ += new_value - old_value;
    Recompute();
  }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(const MasterLink& link,
                                                               const std::string& name) override {
    return observer_->CreateUnitProgressObserver(link, name);
  }
  void EnsureValidity(Common::ErrorLocation) override {
    ::AppBackup::EnsureValidity(AliveWord(), ERROR_LOCATION_AT("EnsureValidity", __LINE__));
  }

  void OnSubunitFinalized(Finalizable* subunit, const Common::Error& error) override {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    registry_.erase(IdentityOf(subunit));
    if (!(finalize_method_ & PUFM_CHILDREN_DRIVEN)) return;
    // The most recently finalized subunit's error comes first.
    stored_error_ = Common::ChainErrors(error, stored_error_);
    if (registry_.empty()) FinalizeItself(Common::Error(stored_error_));
  }

 private:
  struct Registered {
    std::shared_ptr<Finalizable> subunit;
    bool finalize_with_parent = false;
  };

  // Finalizes the open parent-driven subunits with the stored error, then the
  // own observer (the parent counts this composite as complete; a handler
  // receives full steps and the error). Every step runs even when an earlier
  // one fails, and the first failure is thrown at the end.
  std::intptr_t OnDispose() override {
    const Common::Error error = stored_error_;
    const std::map<std::uintptr_t, Registered> registered = registry_;
    FailureKeeper failures;
    for (const auto& entry : registered) {
      // Skips subunits finalized meanwhile by whoever was told of a sibling.
      if (!entry.second.finalize_with_parent || registry_.find(entry.first) == registry_.end()) continue;
      failures.Run([&] { entry.second.subunit->Finalize(stored_error_); });
    }
    failures.Run([&] { observer_->Finalize(error); });
    failures.RethrowFirst();
    return 0;
  }

  void FinalizeItself(const Common::Error& error) {
    if (std::shared_ptr<SelfFinalization> wrapper = self_finalization_.lock()) {
      wrapper->FinalizeFromTarget(error);
    } else {
      Finalize(error);
    }
  }

  void Recompute() {
    const double size = GetSize();
    double value = 0;
    if (size > 0) {
      double fraction = subunit_currents_ / size;
      fraction = fraction < 1 ? std::max(fraction, 0.0) : 1.0;
      value = fraction * total_;
    }
    const double old_value = current_;
    current_ = value;
    observer_->OnChangedCurrent(old_value, value);
  }

  // The observer of a new subunit, with this composite as its master; the
  // subunit is detached (its master a stub) once a size-limited composite's
  // subunits have reached its size.
  std::unique_ptr<ProgressObserver> MakeSubunitObserver(std::uint32_t finalize_method, const std::string& name) {
    const bool detach = size_limited_ && subunit_totals_ >= size_;
    MasterLink link;
    std::shared_ptr<ProgressObserver> self = shared_from_this();
    if ((finalize_method_ & PUFM_CHILDREN_DRIVEN) || (finalize_method & PUFM_PARENT_DRIVEN)) {
      link.weak = true;
      link.weak_master = self;
    } else {
      link.master = self;
    }
    if (!detach) return CreateUnitProgressObserver(link, name);
    auto stub = std::make_shared<TranslatingProgressObserverStub>(link, GetMutex());
    return CreateUnitProgressObserver(MasterLink{false, stub, {}}, name);
  }

  std::shared_ptr<ProgressUnit> AddLeaf(std::uint32_t finalize_method, bool with_method, const std::string& name,
                                        double total) {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    observer_->EnsureValidity(ERROR_LOCATION_AT("AddSubunit", __LINE__));
    std::shared_ptr<ProgressUnit> unit =
        std::make_shared<ProgressUnitImpl>(MakeSubunitObserver(finalize_method, name), total);
    return with_method ? WrapAndRegister(finalize_method, std::move(unit)) : unit;
  }

  std::shared_ptr<ProgressCompositeUnit> AddComposite(std::uint32_t finalize_method, bool with_method,
                                                      const std::string& name, double total,
                                                      std::optional<double> size) {
    const TreeLock lock = observer_->GetMutex();
    Common::MutexLock guard(*lock);
    observer_->EnsureValidity(ERROR_LOCATION_AT("AddCompositeSubunit", __LINE__));
    auto unit = std::make_shared<ProgressCompositeUnitImpl>(MakeSubunitObserver(finalize_method, name), total,
                                                            finalize_method, size);
    if (!with_method) return unit;
    ProgressCompositeUnitImpl& composite = *unit;
    return WrapAndRegister<ProgressCompositeUnit>(finalize_method, std::move(unit), &composite);
  }

  // A subunit is registered when this composite is children-driven or the
  // subunit is parent-driven; the caller then gets a handle to its wrapper.
  // A children-driven `composite` subunit finalizes itself through its wrapper.
  template <typename T>
  std::shared_ptr<T> WrapAndRegister(std::uint32_t finalize_method, std::shared_ptr<T> unit,
                                     ProgressCompositeUnitImpl* composite = nullptr) {
    if (!(finalize_method_ & PUFM_CHILDREN_DRIVEN) && !(finalize_method & PUFM_PARENT_DRIVEN)) return unit;
    std::shared_ptr<ProgressCompositeUnitImpl> self = shared_from_this();
    auto wrapper = std::make_shared<ParentDrivingProgressUnit<T>>(std::move(unit), GetMutex(),
                                                                  std::weak_ptr<FinalizeObserver>(self));
    const Finalizable* identity = wrapper.get();
    registry_.emplace(IdentityOf(identity), Registered{wrapper, (finalize_method & PUFM_PARENT_DRIVEN) != 0});
    if (composite && (finalize_method & PUFM_CHILDREN_DRIVEN)) composite->self_finalization_ = wrapper;
    return std::shared_ptr<T>(wrapper.get(), LifeCycleCompletion{std::move(self), wrapper});
  }

  const bool size_limited_;
  const double size_;
  const std::uint32_t finalize_method_;
  double subunit_totals_ = 0;
  double subunit_currents_ = 0;
  Common::Error stored_error_;
  std::map<std::uintptr_t, Registered> registry_;
  std::weak_ptr<SelfFinalization> self_finalization_;
};

}  // namespace

std::shared_ptr<ProgressCompositeUnit> CreateRootProgressUnit(std::shared_ptr<RootProgressHandler> handler,
                                                              std::uint32_t scale) {
  APPBACKUP_CHECK(handler != nullptr);
  auto observer = std::make_unique<RootProgressObserver>(handler, scale);
  return std::make_shared<ProgressCompositeUnitImpl>(std::move(observer), 1.0, 0, std::nullopt);
}

}  // namespace AppBackup

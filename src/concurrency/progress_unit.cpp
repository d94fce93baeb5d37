#include "concurrency/progress_unit.h"

#include <algorithm>
#include <map>
#include <optional>

#include "common/disposable.h"
#include "common/error_chain.h"
#include "common/mutex.h"
#include "concurrency/progress_observer.h"

namespace AppBackup {
namespace {

double ClampCurrent(double value, double total) { return std::min(total, std::max(value, 0.0)); }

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
    std::shared_ptr<ProgressObserver> stub = CreateDetachedMaster(link, GetMutex());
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
  return std::make_shared<ProgressCompositeUnitImpl>(CreateRootProgressObserver(handler, scale), 1.0, 0,
                                                     std::nullopt);
}

}  // namespace AppBackup

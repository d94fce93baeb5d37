// Progress trees. Long-running work reports how far it has got through a tree
// of units:
// - a ProgressUnit (leaf) has a total and a current value in a measure of the
//   caller's choice; current stays within 0 and total;
// - a ProgressCompositeUnit has a total of its own (its weight in its parent)
//   and derives its current value from its subunits: the sum of their current
//   values over its size, capped to 0..1, times its total. An unlimited
//   composite's size is the sum of its subunits' totals; a size-limited one has
//   a fixed size, and subunits added once their totals have reached it are
//   detached (they never move the composite).
// The root composite (CreateRootProgressUnit, total 1) reports its fraction to
// a RootProgressHandler in steps out of the given scale; every named unit (a
// non-empty name) reports its own per cent to a handler that the root handler
// makes for that name.
//
// Every unit is finalized once with an error (empty means success); after that
// its operations throw 0x15D0015 "The object is invalid.". A finalized unit
// counts as complete in its parent. Dropping the last owner of a unit that was
// never finalized finalizes it successfully. Across the tree, the finalize
// method chosen per subunit ties finalizations together:
// - kParentDriven: finalizing the parent finalizes the subunit, if still open,
//   with the parent's error;
// - kChildrenDriven (composites only): the composite finalizes itself once
//   every subunit added with a finalize method has been finalized, with their
//   errors chained (the last finalized first). When it is itself registered
//   in its parent, the parent learns of it at once, with those errors.
// A subunit added with a finalize method under a children-driven composite, or
// with kParentDriven, is registered in its parent; its handle keeps the parent
// alive while the caller holds it.
//
// All units of a tree share one recursive lock; every operation holds it,
// including the notifications up the tree, so any thread may use any unit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "concurrency/progress_handler.h"

namespace AppBackup {

// Finalize-method flags.
inline constexpr std::uint32_t PUFM_PARENT_DRIVEN = 1;
inline constexpr std::uint32_t PUFM_CHILDREN_DRIVEN = 2;

class ProgressUnitView {
 public:
  virtual ~ProgressUnitView() = default;
  virtual double GetTotal() = 0;
  virtual double GetCurrent() = 0;
};

class ProgressUnit : public ProgressUnitView {
 public:
  // Clamped to 0..total.
  virtual void SetCurrent(double value) = 0;
  virtual void AddToCurrent(double delta) = 0;
  virtual void Finalize(const Common::Error& error) = 0;
};

class ProgressCompositeUnit : public ProgressUnitView {
 public:
  enum UnitType : std::int32_t { kSizeLimited = 0, kUnlimited = 1 };

  virtual std::int32_t GetUnitType() = 0;
  // The sum of the subunits' totals (unlimited) or the fixed size.
  virtual double GetSize() = 0;
  virtual std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(const std::string& name, double total) = 0;
  virtual std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(std::uint32_t finalize_method,
                                                                     const std::string& name, double total) = 0;
  virtual std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(const std::string& name, double total,
                                                                     double size) = 0;
  virtual std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(std::uint32_t finalize_method,
                                                                     const std::string& name, double total,
                                                                     double size) = 0;
  virtual std::shared_ptr<ProgressUnit> AddSubunit(const std::string& name, double total) = 0;
  // kChildrenDriven is refused with the assertion error 0x15D001F.
  virtual std::shared_ptr<ProgressUnit> AddSubunit(std::uint32_t finalize_method, const std::string& name,
                                                   double total) = 0;
  virtual void Finalize(const Common::Error& error) = 0;
};

// Forwards every operation to a target unit.
class ProgressUnitDelegate : public ProgressUnit {
 public:
  explicit ProgressUnitDelegate(std::shared_ptr<ProgressUnit> target) : target_(std::move(target)) {}
  double GetTotal() override { return target_->GetTotal(); }
  double GetCurrent() override { return target_->GetCurrent(); }
  void SetCurrent(double value) override { target_->SetCurrent(value); }
  void AddToCurrent(double delta) override { target_->AddToCurrent(delta); }
  void Finalize(const Common::Error& error) override { target_->Finalize(error); }

 protected:
  const std::shared_ptr<ProgressUnit>& Target() const { return target_; }

 private:
  std::shared_ptr<ProgressUnit> target_;
};

class ProgressCompositeUnitDelegate : public ProgressCompositeUnit {
 public:
  explicit ProgressCompositeUnitDelegate(std::shared_ptr<ProgressCompositeUnit> target) : target_(std::move(target)) {}
  double GetTotal() override { return target_->GetTotal(); }
  double GetCurrent() override { return target_->GetCurrent(); }
  std::int32_t GetUnitType() override { return target_->GetUnitType(); }
  double GetSize() override { return target_->GetSize(); }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(const std::string& name, double total) override {
    return target_->AddCompositeSubunit(name, total);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(std::uint32_t finalize_method, const std::string& name,
                                                             double total) override {
    return target_->AddCompositeSubunit(finalize_method, name, total);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(const std::string& name, double total,
                                                             double size) override {
    return target_->AddCompositeSubunit(name, total, size);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(std::uint32_t finalize_method, const std::string& name,
                                                             double total, double size) override {
    return target_->AddCompositeSubunit(finalize_method, name, total, size);
  }
  std::shared_ptr<ProgressUnit> AddSubunit(const std::string& name, double total) override {
    return target_->AddSubunit(name, total);
  }
  std::shared_ptr<ProgressUnit> AddSubunit(std::uint32_t finalize_method, const std::string& name,
                                           double total) override {
    return target_->AddSubunit(finalize_method, name, total);
  }
  void Finalize(const Common::Error& error) override { target_->Finalize(error); }

 protected:
  const std::shared_ptr<ProgressCompositeUnit>& Target() const { return target_; }

 private:
  std::shared_ptr<ProgressCompositeUnit> target_;
};

// The root of a new tree: an unlimited composite of total 1 whose fraction
// reaches `handler` in steps out of `scale`. Sends SetProgress(0, scale) at
// once; fails when the handler refuses it (for example a finalized handler).
std::shared_ptr<ProgressCompositeUnit> CreateRootProgressUnit(std::shared_ptr<RootProgressHandler> handler,
                                                              std::uint32_t scale);

}  // namespace AppBackup

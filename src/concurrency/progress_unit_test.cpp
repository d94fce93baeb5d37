/*
 * Builds small progress trees over a recording handler and checks them from two sides: the values
 * read back from the units, and the steps and outcomes that reach the log. A change to a leaf
 * passes through its composites to the root's handler before the call returns, so a test can read
 * the log straight afterwards. Handlers made for named units write to the same log, which lets a
 * test check the order of events between units. Two helpers check failures by code and by the
 * function that raised them, which shows where in the tree a call was refused. Units are kept in
 * local variables because dropping the last owner finalizes a unit and makes it count as complete.
 */
#include "concurrency/progress_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/disposable.h"
#include "common/utf8.h"
#include "concurrency/progress_test_util.h"

namespace AppBackup {
namespace {

using Testing::ProgressLog;
using Testing::RecordingProgressHandler;
using Steps = std::vector<std::uint32_t>;

// GoogleTest makes a new fixture object for each test, so every test starts with an empty log.
class ProgressTreeTest : public ::testing::Test {
 protected:
  // The scale is the number of steps that stands for the whole tree; with the default of 100, the
  // root's steps read as per cent.
  std::shared_ptr<ProgressCompositeUnit> MakeRoot(std::uint32_t scale = 100) {
    return CreateRootProgressUnit(std::make_shared<RecordingProgressHandler>(log_, ""), scale);
  }

  std::shared_ptr<ProgressLog> log_ = std::make_shared<ProgressLog>();
};

// Expects `call` to throw 0x15D0015 located at `function`.
template <typename Call>
void ExpectInvalid(Call call, const char* function) {
  // ADD_FAILURE records a failure without throwing, so a call that returns normally is reported
  // and the test goes on. An exception of another type is not caught here and ends the test.
  try {
    call();
    ADD_FAILURE() << "no error for " << function;
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorObjectInvalid) << function;
    EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), "The object is invalid.");
    // The location names the function whose check refused the call, which need not be the one the
    // test called: SetCurrent on a finalized leaf is reported as OnChangedCurrent.
    EXPECT_STREQ(error.GetLocation().function, function);
  }
}

template <typename Call>
void ExpectAssertion(Call call, const char* function, const char* expression) {
  try {
    call();
    ADD_FAILURE() << "no error for " << expression;
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorAssertion);
    EXPECT_STREQ(error.GetLocation().function, function);
    // The expression is compared character by character, so rewording the asserted condition in
    // the implementation breaks the tests that pass its text here.
    EXPECT_STREQ(error.GetTextField("Expression"), expression);
  }
}

TEST_F(ProgressTreeTest, ThreeChildrenOfOneThirdEachReportThirdsOfTheRoot) {
  auto root = MakeRoot();
  std::vector<std::shared_ptr<ProgressUnit>> children;
  // All three are added before any of them moves, which fixes the root's size at 3. Had "a" been
  // completed while alone, the root would have reached 100 and then dropped to 50 when "b" was
  // added.
  for (const char* name : {"a", "b", "c"}) children.push_back(root->AddSubunit(name, 1));
  for (auto& child : children) child->SetCurrent(1);
  EXPECT_EQ(log_->Steps(""), (Steps{0, 33, 67, 100}));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(log_->Steps(name), (Steps{0, 100})) << name;

  // Each child already stands at its total, so completing it changes nothing in the root and only
  // the outcomes are new.
  for (auto& child : children) child->Finalize(Common::Error());
  root->Finalize(Common::Error());
  EXPECT_EQ(log_->Steps(""), (Steps{0, 33, 67, 100}));  // nothing new once complete
  ASSERT_EQ(log_->Outcomes("").size(), 1u);
  EXPECT_TRUE(log_->Outcomes("")[0].IsSuccess());
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(log_->Outcomes(name).size(), 1u) << name;
}

TEST_F(ProgressTreeTest, StepsAreTheRoundedFractionOfTheScale) {
  struct Case {
    std::uint32_t scale;
    double total;
    std::vector<double> currents;
    Steps steps;  // after the constructor's 0
  };
  // In the last row, 1 of 2 at scale 7 gives 3.5, which is sent as 4.
  const Case cases[] = {
      {100, 3, {1, 2, 3}, {33, 67, 100}},
      {100, 200, {1}, {1}},              // 0.005 of 100: a half goes up
      {100, 1000, {1, 4, 5}, {1}},       // 0.1 and 0.4 round to 0: nothing sent; 0.5 goes up
      {1000, 3, {1, 1, 2}, {333, 667}},  // an unchanged count is not sent again
      {100, 4, {3, 1, 0}, {75, 25, 0}},  // progress may go back
      {7, 2, {1, 2}, {4, 7}},
  };
  for (const Case& c : cases) {
    // Each case has its own log and root. The leaf is the root's only subunit, so the root's
    // fraction is simply current over total.
    auto log = std::make_shared<ProgressLog>();
    auto root = CreateRootProgressUnit(std::make_shared<RecordingProgressHandler>(log, ""), c.scale);
    auto leaf = root->AddSubunit("", c.total);
    for (double current : c.currents) leaf->SetCurrent(current);
    Steps expected{0};
    expected.insert(expected.end(), c.steps.begin(), c.steps.end());
    EXPECT_EQ(log->Steps(""), expected) << "scale " << c.scale << " total " << c.total;
    // This has to run while the root and the leaf are still open: the log records a finalization
    // with total_steps 0, which would not match the scale.
    for (const auto& event : log->Events()) EXPECT_EQ(event.total_steps, c.scale);
  }
}

TEST_F(ProgressTreeTest, LeafValuesStayWithinZeroAndTotal) {
  struct Case {
    double total;
    std::vector<std::pair<bool, double>> calls;  // (add, value)
    double current;
  };
  const Case cases[] = {
      {10, {{false, 15}}, 10},                      // above total: total
      {10, {{false, -3}}, 0},                       // negative: 0
      {10, {{false, 6}, {true, -2}}, 4},            // a negative delta lowers current
      {10, {{false, 3}, {true, -5}}, 0},            // never below 0
      {10, {{true, 4}, {true, 4}, {true, 4}}, 10},  // deltas stop at the total
      {-5, {{false, 3}}, 0},                        // a negative total becomes 0
      {0, {{true, 1}}, 0},                          // a total of 0 keeps current at 0
  };
  // The cases can share one root because a leaf's own current and total do not depend on its
  // siblings.
  auto root = MakeRoot();
  for (const Case& c : cases) {
    auto leaf = root->AddSubunit("", c.total);
    for (auto [add, value] : c.calls) add ? leaf->AddToCurrent(value) : leaf->SetCurrent(value);
    EXPECT_EQ(leaf->GetCurrent(), c.current) << "total " << c.total;
    EXPECT_EQ(leaf->GetTotal(), std::max(c.total, 0.0));
  }
}

TEST_F(ProgressTreeTest, CompositeFollowsTheFractionOfItsSubunits) {
  auto root = MakeRoot();
  auto group = root->AddCompositeSubunit("", 2);
  EXPECT_EQ(group->GetUnitType(), ProgressCompositeUnit::kUnlimited);
  // With no subunits the size is 0, and the composite takes 0 as its value instead of dividing by
  // it.
  EXPECT_EQ(group->GetCurrent(), 0);  // no subunits

  auto first = group->AddSubunit("", 1);
  auto second = group->AddSubunit("", 3);
  EXPECT_EQ(group->GetSize(), 4);
  EXPECT_EQ(group->GetCurrent(), 0);
  first->SetCurrent(1);
  EXPECT_DOUBLE_EQ(group->GetCurrent(), 0.5);  // a quarter of its total 2
  // The group is the root's only subunit and weighs 2, so its 0.5 is a quarter of the root.
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 0.25);
  second->SetCurrent(3);
  EXPECT_DOUBLE_EQ(group->GetCurrent(), 2);
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 1);

  // A new subunit grows the size: the fraction drops and the drop is reported.
  auto third = group->AddSubunit("", 4);
  // The group now holds 4 of 8, which makes its current 1 out of 2 and the root 0.5.
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 0.5);
  EXPECT_EQ(log_->Steps(""), (Steps{0, 25, 100, 50}));

  // A finalized anonymous subunit counts as complete.
  third->Finalize(Common::Error());
  // Completion raises the third subunit from 0 to 4, so the group holds 8 of 8.
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 1);
}

TEST_F(ProgressTreeTest, SizeLimitedCompositeDetachesSubunitsPastItsSize) {
  auto root = MakeRoot();
  auto limited = root->AddCompositeSubunit("", 1, 10);
  EXPECT_EQ(limited->GetUnitType(), ProgressCompositeUnit::kSizeLimited);
  EXPECT_EQ(limited->GetSize(), 10);
  auto first = limited->AddSubunit("", 6);
  auto second = limited->AddSubunit("", 8);  // attached: 6 < 10 before it counts
  // The attached totals are now 6 + 8 = 14, which is no longer below 10, so this subunit gets a
  // stub as its master.
  auto detached = limited->AddSubunit("late", 5);
  first->SetCurrent(6);
  EXPECT_DOUBLE_EQ(limited->GetCurrent(), 0.6);
  second->SetCurrent(8);
  EXPECT_DOUBLE_EQ(limited->GetCurrent(), 1);  // 14 of 10, capped
  // Going back to 0 shows that the uncapped sum is kept: 14 - 8 leaves 6 of 10. Subtracting from
  // the capped value would give 0.2.
  second->SetCurrent(0);
  detached->SetCurrent(5);
  detached->Finalize(Common::Error());
  EXPECT_DOUBLE_EQ(limited->GetCurrent(), 0.6);  // the detached unit never moves it
  // A detached named unit still has its own handler.
  EXPECT_EQ(log_->Steps("late"), (Steps{0, 100}));
  EXPECT_EQ(log_->Outcomes("late").size(), 1u);

  // A total of 0 already reaches a size of 0 or less, so even the first subunit is detached. The
  // size itself is returned as given, not raised to 0.
  for (double size : {0.0, -4.0}) {
    auto empty = root->AddCompositeSubunit("", 1, size);
    auto unit = empty->AddSubunit("", 2);
    unit->SetCurrent(2);
    EXPECT_EQ(empty->GetCurrent(), 0) << size;
    EXPECT_EQ(empty->GetSize(), size);
  }
}

TEST_F(ProgressTreeTest, NamedUnitReportsItsOwnPercentAndFullStepsAtTheEnd) {
  auto root = MakeRoot(1000);
  auto named = root->AddSubunit("copy", 8);
  // The second leaf doubles the root's size to 16, so that completing "copy" moves the root only
  // to half: 8 of 16 is 500 of 1000 steps.
  auto other = root->AddSubunit("", 8);
  named->SetCurrent(2);
  EXPECT_EQ(log_->Steps("copy"), (Steps{0, 25}));
  EXPECT_EQ(log_->Steps(""), (Steps{0, 125}));
  // Finalized at 2 of 8: the unit reports 100 per cent and counts as
  // complete in its parent; the parent is told before the unit's handler.
  named->Finalize(Common::Error(0x00060007, ERROR_LOCATION));
  const auto events = log_->Events();
  // The assertion stops the test when the log is too short; otherwise the unsigned size() - 3
  // below would wrap round to a huge index.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3].handler, "");
  EXPECT_EQ(events[events.size() - 3].steps, 500u);
  EXPECT_EQ(events[events.size() - 2].handler, "copy");
  EXPECT_EQ(events[events.size() - 2].steps, 100u);
  ASSERT_EQ(log_->Outcomes("copy").size(), 1u);
  EXPECT_EQ(log_->Outcomes("copy")[0].GetCode(), 0x00060007u);

  // A named unit of total 0 gets no steps at the end, but its outcome.
  auto zero = root->AddSubunit("zero", 0);
  zero->Finalize(Common::Error());
  EXPECT_EQ(log_->Steps("zero"), (Steps{0}));
  EXPECT_EQ(log_->Outcomes("zero").size(), 1u);
}

TEST_F(ProgressTreeTest, FinalizedUnitsRefuseWork) {
  auto root = MakeRoot();
  auto named = root->AddSubunit("named", 4);
  auto anonymous = root->AddSubunit("", 4);
  auto group = root->AddCompositeSubunit("group", 1);
  named->Finalize(Common::Error());
  anonymous->Finalize(Common::Error());
  group->Finalize(Common::Error());

  for (const auto& leaf : {named, anonymous}) {
    ExpectInvalid([&] { (void)leaf->GetTotal(); }, "GetTotal");
    ExpectInvalid([&] { (void)leaf->GetCurrent(); }, "GetCurrent");
    // A leaf's setters make no validity check of their own. The change is refused on its way up
    // through the observer, hence the other function name.
    ExpectInvalid([&] { leaf->SetCurrent(1); }, "OnChangedCurrent");
    ExpectInvalid([&] { leaf->AddToCurrent(1); }, "OnChangedCurrent");
  }
  // A second Finalize: refused for a named unit, ignored for an anonymous one.
  ExpectInvalid([&] { named->Finalize(Common::Error()); }, "Finalize");
  EXPECT_NO_THROW(anonymous->Finalize(Common::Error()));
  EXPECT_EQ(log_->Outcomes("named").size(), 1u);

  ExpectInvalid([&] { (void)group->GetTotal(); }, "GetTotal");
  ExpectInvalid([&] { (void)group->GetCurrent(); }, "GetCurrent");
  ExpectInvalid([&] { (void)group->GetUnitType(); }, "GetUnitType");
  ExpectInvalid([&] { (void)group->GetSize(); }, "GetSize");
  ExpectInvalid([&] { (void)group->AddSubunit("", 1); }, "AddSubunit");
  // The finalize method makes no difference here, as validity is checked before the subunit is
  // created or registered.
  ExpectInvalid([&] { (void)group->AddSubunit(PUFM_PARENT_DRIVEN, "", 1); }, "AddSubunit");
  ExpectInvalid([&] { (void)group->AddCompositeSubunit("", 1); }, "AddCompositeSubunit");
  ExpectInvalid([&] { (void)group->AddCompositeSubunit("", 1, 5); }, "AddCompositeSubunit");
  EXPECT_NO_THROW(group->Finalize(Common::Error()));  // a second Finalize only stores the error

  // A subunit whose parent has been finalized can no longer report to it.
  auto parent = root->AddCompositeSubunit("", 1);
  auto child = parent->AddSubunit("", 1);
  // The child was added without a finalize method, so it is not registered and stays open when its
  // parent is finalized. Its link still owns the parent, so the next change reaches a finalized
  // composite rather than a missing one.
  parent->Finalize(Common::Error());
  ExpectInvalid([&] { child->SetCurrent(1); }, "OnChangedCurrent");
}

TEST_F(ProgressTreeTest, ChildrenDrivenFlagIsRefusedForLeaves) {
  auto root = MakeRoot();
  ExpectAssertion([&] { (void)root->AddSubunit(PUFM_CHILDREN_DRIVEN, "", 1); }, "AddSubunit",
                  "!(finalizeMethod & PUFM_CHILDREN_DRIVEN)");
  // Adding the parent-driven flag does not help: the children-driven bit alone is enough for the
  // refusal.
  ExpectAssertion([&] { (void)root->AddSubunit(PUFM_CHILDREN_DRIVEN | PUFM_PARENT_DRIVEN, "x", 1); }, "AddSubunit",
                  "!(finalizeMethod & PUFM_CHILDREN_DRIVEN)");
  // An attached leaf would have raised the size to 1, and a handler made for "x" would have
  // received its initial 0.
  EXPECT_EQ(root->GetSize(), 0);  // nothing was created
  EXPECT_TRUE(log_->Steps("x").empty());
  EXPECT_NE(root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "", 1), nullptr);
}

TEST_F(ProgressTreeTest, SubunitOfAVanishedChildrenDrivenParentFailsItsNextChange) {
  auto root = MakeRoot();
  auto parent = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "", 1);
  auto child = parent->AddSubunit("", 2);  // no finalize method: a weak link, not registered
  child->SetCurrent(1);
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 0.5);
  // The root does not register this composite, since neither of them calls for it, so the variable
  // is its only owner and the reset destroys it. The child's weak link cannot keep it alive.
  parent.reset();
  ExpectAssertion([&] { child->SetCurrent(2); }, "GetObserver", "!!result");
}

TEST_F(ProgressTreeTest, DelegateForwardsResultsAndFailures) {
  auto root = MakeRoot();
  auto leaf = std::make_shared<ProgressUnitDelegate>(root->AddSubunit("", 4));
  leaf->SetCurrent(3);
  leaf->AddToCurrent(-1);
  EXPECT_EQ(leaf->GetCurrent(), 2);
  EXPECT_EQ(leaf->GetTotal(), 4);
  leaf->Finalize(Common::Error());
  ExpectInvalid([&] { (void)leaf->GetCurrent(); }, "GetCurrent");

  auto group = std::make_shared<ProgressCompositeUnitDelegate>(root->AddCompositeSubunit("", 1, 3));
  EXPECT_EQ(group->GetUnitType(), ProgressCompositeUnit::kSizeLimited);
  EXPECT_EQ(group->GetSize(), 3);
  // The temporary leaf is dropped, and so finalized, at the end of this statement. It is already
  // at 3 of 3, so the group keeps its full value.
  group->AddSubunit("", 3)->SetCurrent(3);
  EXPECT_EQ(group->GetCurrent(), 1);
  ExpectAssertion([&] { (void)group->AddSubunit(PUFM_CHILDREN_DRIVEN, "", 1); }, "AddSubunit",
                  "!(finalizeMethod & PUFM_CHILDREN_DRIVEN)");
}

TEST_F(ProgressTreeTest, RootOverAFinalizedHandlerCannotBeMade) {
  auto handler = CreateNullRootProgressHandler();
  auto unit_handler = handler->CreateUnitProgressHandler("x");
  // Both handlers are alive during the comparison, so different addresses prove that each call
  // makes a new object.
  EXPECT_NE(unit_handler.get(), handler->CreateUnitProgressHandler("x").get());
  CreateRootProgressUnit(handler, 10)->Finalize(Common::Error());  // finalizes the handler too
  ExpectInvalid([&] { handler->SetProgress(0, 1); }, "SetProgress");
  ExpectInvalid([&] { (void)handler->CreateUnitProgressHandler("x"); }, "CreateUnitProgressHandler");
  // Creating a root sends SetProgress(0, scale) at once, so the finalized handler refuses already
  // during creation, and the location names SetProgress.
  ExpectInvalid([&] { (void)CreateRootProgressUnit(handler, 10); }, "SetProgress");
  // The unit handlers it made are handlers of their own.
  EXPECT_NO_THROW(unit_handler->SetProgress(1, 2));
  EXPECT_NE(CreateNullDataTransferProgress(), CreateNullDataTransferProgress());
}

// Any thread may use any unit: the tree lock serialises them.
TEST_F(ProgressTreeTest, UnitsOfOneTreeAreUsedFromSeveralThreads) {
  auto root = MakeRoot(1000);
  constexpr int kThreads = 4;
  constexpr int kSteps = 200;
  std::vector<std::shared_ptr<ProgressCompositeUnit>> groups;
  for (int i = 0; i < kThreads; ++i) {
    // All groups exist before the first thread starts, which keeps the root's size at 4. A group
    // added later would lower the fraction and break the check for growing steps. Odd indexes give
    // named groups, so both kinds of observer are used at the same time.
    groups.push_back(root->AddCompositeSubunit(PUFM_PARENT_DRIVEN, i % 2 ? "group" + std::to_string(i) : "", 1));
  }
  std::vector<std::thread> threads;
  for (const auto& group : groups) {
    // The handle is captured by value, so each thread shares ownership of its group.
    threads.emplace_back([group] {
      auto leaf = group->AddSubunit("leaf", kSteps);
      // Each call adds 1/200 of a group, which is 1/800 of the root or 1.25 of its 1000 steps.
      for (int step = 0; step < kSteps; ++step) leaf->AddToCurrent(1);
      (void)group->GetCurrent();
      leaf->Finalize(Common::Error());
      // The group is registered in the root, so finalizing it here also changes the root's
      // registry while other threads are still reporting.
      group->Finalize(Common::Error());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_NEAR(root->GetCurrent(), 1, 1e-9);  // sums of many small changes
  EXPECT_EQ(log_->Steps("").back(), 1000u);
  const Steps steps = log_->Steps("");
  // Equal neighbours would pass as sorted too. The order is meaningful because the root's handler
  // is called under the tree lock, so the log keeps the order of the changes.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));  // only ever growing
}

}  // namespace
}  // namespace AppBackup

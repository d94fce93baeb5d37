// Finalization across a progress tree: parent-driven and children-driven
// subunits, handles, and what destruction does to units never finalized.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/disposable.h"
#include "concurrency/progress_test_util.h"
#include "concurrency/progress_unit.h"
#include "concurrency/trace_capture_test_util.h"

namespace AppBackup {
namespace {

using Testing::ChainCodes;
using Testing::ProgressLog;
using Testing::RecordingProgressHandler;
using Codes = std::vector<std::uint32_t>;
using Steps = std::vector<std::uint32_t>;

constexpr std::uint32_t kE1 = 0x00060101;
constexpr std::uint32_t kE2 = 0x00060102;
constexpr std::uint32_t kE3 = 0x00060103;
constexpr std::uint32_t kParentError = 0x00060200;

Common::Error MakeError(std::uint32_t code) { return code ? Common::Error(code, ERROR_LOCATION) : Common::Error(); }

class ProgressFinalizationTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProgressCompositeUnit> MakeRoot() {
    return CreateRootProgressUnit(std::make_shared<RecordingProgressHandler>(log_, ""), 100);
  }
  // The chain codes of every outcome `handler` received.
  std::vector<Codes> OutcomeCodes(const std::string& handler) {
    std::vector<Codes> outcomes;
    for (const Common::Error& error : log_->Outcomes(handler)) outcomes.push_back(ChainCodes(error));
    return outcomes;
  }

  std::shared_ptr<ProgressLog> log_ = std::make_shared<ProgressLog>();
};

TEST_F(ProgressFinalizationTest, ChildrenDrivenCompositeFinalizesItselfWithTheChainedErrors) {
  struct Case {
    std::uint32_t method;  // of the three subunits
    Codes errors;          // given to the subunits in order (0: success)
    Codes chain;           // held by the composite, head first
  };
  const Case cases[] = {
      {0, {kE1, kE2, kE3}, {kE3, kE2, kE1}},
      {PUFM_PARENT_DRIVEN, {kE1, kE2, kE3}, {kE3, kE2, kE1}},
      {0, {0, 0, 0}, {}},
      {0, {kE1, 0, kE3}, {kE3, kE1}},
  };
  for (const Case& c : cases) {
    log_ = std::make_shared<ProgressLog>();
    auto root = MakeRoot();
    auto backup = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "backup", 1);
    std::vector<std::shared_ptr<ProgressUnit>> parts;
    for (int i = 0; i < 3; ++i) parts.push_back(backup->AddSubunit(c.method, i == 1 ? "part" : "", 1));
    parts[0]->Finalize(MakeError(c.errors[0]));
    parts[1]->Finalize(MakeError(c.errors[1]));
    EXPECT_TRUE(log_->Outcomes("backup").empty());
    EXPECT_NO_THROW((void)backup->GetCurrent());
    parts[2]->Finalize(MakeError(c.errors[2]));

    // Right after the third: the named composite's handler has its outcome.
    ASSERT_EQ(log_->Outcomes("backup").size(), 1u);
    EXPECT_EQ(OutcomeCodes("backup")[0], c.chain);
    EXPECT_EQ(log_->Steps("backup").back(), 100u);
    EXPECT_THROW((void)backup->GetCurrent(), Common::Error);
    EXPECT_DOUBLE_EQ(root->GetCurrent(), 1);
    EXPECT_TRUE(log_->Outcomes("").empty());  // the root is not children-driven
  }
}

TEST_F(ProgressFinalizationTest, ChildrenDrivenCompositeWaitsOnlyForRegisteredSubunits) {
  auto root = MakeRoot();
  auto backup = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "backup", 1);
  // Added without a finalize method: not registered, never awaited.
  auto loose = backup->AddSubunit("", 1);
  loose->Finalize(Common::Error(kE1, ERROR_LOCATION));
  EXPECT_TRUE(log_->Outcomes("backup").empty());

  // Added with method 0: registered and awaited, not finalized by the parent.
  auto awaited = backup->AddSubunit(0, "awaited", 1);
  auto driven = backup->AddSubunit(PUFM_PARENT_DRIVEN, "driven", 1);
  driven->Finalize(Common::Error(kE2, ERROR_LOCATION));
  EXPECT_TRUE(log_->Outcomes("backup").empty());
  awaited->Finalize(Common::Error());
  EXPECT_EQ(OutcomeCodes("backup"), (std::vector<Codes>{{kE2}}));

  // Finalizing such a composite leaves its registered subunits of method 0
  // open: they are awaited, not driven.
  auto other = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "other", 1);
  auto open = other->AddSubunit(0, "open", 1);
  other->Finalize(Common::Error(kParentError, ERROR_LOCATION));
  EXPECT_EQ(OutcomeCodes("other"), (std::vector<Codes>{{kParentError}}));
  EXPECT_TRUE(log_->Outcomes("open").empty());
}

// A children-driven composite inside another one hands its chained errors up
// as soon as it completes, so the outer one completes too.
TEST_F(ProgressFinalizationTest, NestedChildrenDrivenCompositesCompleteTogether) {
  auto root = MakeRoot();
  auto outer = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "outer", 1);
  auto inner = outer->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "inner", 1);
  auto sibling = outer->AddSubunit(0, "", 1);
  auto first = inner->AddSubunit(0, "", 1);
  auto second = inner->AddSubunit(0, "", 1);
  sibling->Finalize(Common::Error(kE3, ERROR_LOCATION));
  first->Finalize(Common::Error(kE1, ERROR_LOCATION));
  EXPECT_TRUE(log_->Outcomes("outer").empty());
  second->Finalize(Common::Error(kE2, ERROR_LOCATION));
  EXPECT_EQ(OutcomeCodes("inner"), (std::vector<Codes>{{kE2, kE1}}));
  EXPECT_EQ(OutcomeCodes("outer"), (std::vector<Codes>{{kE2, kE1, kE3}}));
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 1);
  // The caller may still finalize the inner composite, as any finalized one.
  EXPECT_NO_THROW(inner->Finalize(Common::Error()));
  EXPECT_EQ(log_->Outcomes("outer").size(), 1u);
}

// A subunit whose handler fails still counts as finalized in its parent.
TEST_F(ProgressFinalizationTest, SubunitWithAFailingHandlerStillCompletesItsParent) {
  auto root = MakeRoot();
  auto backup = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "backup", 1);
  auto bad = backup->AddSubunit(0, "bad", 1);
  auto good = backup->AddSubunit(0, "good", 1);
  log_->FailFinalize("bad");
  try {
    bad->Finalize(Common::Error(kE1, ERROR_LOCATION));
    ADD_FAILURE() << "the failure was lost";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Testing::kHandlerFailure);
  }
  good->Finalize(Common::Error());
  EXPECT_EQ(OutcomeCodes("backup"), (std::vector<Codes>{{kE1}}));
}

TEST_F(ProgressFinalizationTest, ParentFinalizesItsOpenParentDrivenSubunitsWithItsError) {
  auto root = MakeRoot();
  auto job = root->AddCompositeSubunit("job", 1);
  auto early = job->AddSubunit(PUFM_PARENT_DRIVEN, "early", 1);
  auto open = job->AddSubunit(PUFM_PARENT_DRIVEN, "open", 1);
  auto nested = job->AddCompositeSubunit(PUFM_PARENT_DRIVEN, "nested", 1);
  auto nested_leaf = nested->AddSubunit(PUFM_PARENT_DRIVEN, "nested-leaf", 1);
  auto own = job->AddSubunit(0, "own", 1);  // not registered: left alone
  early->Finalize(Common::Error(kE1, ERROR_LOCATION));

  job->Finalize(Common::Error(kParentError, ERROR_LOCATION));
  EXPECT_EQ(OutcomeCodes("early"), (std::vector<Codes>{{kE1}}));  // not touched again
  EXPECT_EQ(OutcomeCodes("open"), (std::vector<Codes>{{kParentError}}));
  EXPECT_EQ(OutcomeCodes("nested"), (std::vector<Codes>{{kParentError}}));
  EXPECT_EQ(OutcomeCodes("nested-leaf"), (std::vector<Codes>{{kParentError}}));
  EXPECT_EQ(OutcomeCodes("job"), (std::vector<Codes>{{kParentError}}));
  EXPECT_TRUE(log_->Outcomes("own").empty());
  // Subunits go before their parent's own outcome.
  const auto events = log_->Events();
  EXPECT_EQ(events.back().handler, "job");
  EXPECT_THROW(open->Finalize(Common::Error()), Common::Error);  // its wrapper is over
}

TEST_F(ProgressFinalizationTest, DroppedHandleLeavesTheSubunitToItsParent) {
  auto root = MakeRoot();
  auto job = root->AddCompositeSubunit("job", 1);
  job->AddSubunit(PUFM_PARENT_DRIVEN, "dropped", 4)->SetCurrent(1);
  EXPECT_TRUE(log_->Outcomes("dropped").empty());
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 0.25);
  job->Finalize(Common::Error(kParentError, ERROR_LOCATION));
  EXPECT_EQ(OutcomeCodes("dropped"), (std::vector<Codes>{{kParentError}}));

  // Destroying the parent finalizes registered subunits as well, with the
  // parent's error (empty here); the parent going away is no failure.
  Testing::TraceCapture trace;
  auto other = root->AddCompositeSubunit("other", 1);
  other->AddSubunit(PUFM_PARENT_DRIVEN, "dropped-too", 1);
  other->AddSubunit(PUFM_PARENT_DRIVEN, "", 1);
  other.reset();
  EXPECT_EQ(OutcomeCodes("dropped-too"), (std::vector<Codes>{{}}));
  EXPECT_EQ(OutcomeCodes("other"), (std::vector<Codes>{{}}));
  EXPECT_TRUE(trace.Errors().empty());
}

// The handle of a registered subunit keeps its parent alive.
TEST_F(ProgressFinalizationTest, HandleKeepsTheParentAlive) {
  auto root = MakeRoot();
  auto backup = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "backup", 1);
  auto part = backup->AddSubunit(0, "part", 2);
  backup.reset();
  part->SetCurrent(1);  // the parent still exists
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 0.5);
  part->Finalize(Common::Error(kE1, ERROR_LOCATION));
  EXPECT_EQ(OutcomeCodes("backup"), (std::vector<Codes>{{kE1}}));
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 1);
}

TEST_F(ProgressFinalizationTest, DestroyingUnfinalizedUnitsCountsAsSuccess) {
  {
    auto root = MakeRoot();
    auto leaf = root->AddSubunit("leaf", 10);
    leaf->SetCurrent(3);
    leaf.reset();  // complete in its parent, a successful outcome for its handler
    EXPECT_EQ(OutcomeCodes("leaf"), (std::vector<Codes>{{}}));
    EXPECT_EQ(log_->Steps("leaf"), (Steps{0, 30, 100}));
  }
  // The root went last: full steps and a successful outcome.
  EXPECT_EQ(log_->Steps(""), (Steps{0, 30, 100}));
  EXPECT_EQ(OutcomeCodes(""), (std::vector<Codes>{{}}));

  // A root without subunits has nothing left to do: complete as well.
  log_ = std::make_shared<ProgressLog>();
  MakeRoot().reset();
  EXPECT_EQ(log_->Steps(""), (Steps{0, 100}));
  EXPECT_EQ(OutcomeCodes(""), (std::vector<Codes>{{}}));
}

TEST_F(ProgressFinalizationTest, DestroyedChildrenDrivenCompositeReportsTheErrorsSoFar) {
  auto root = MakeRoot();
  auto backup = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "backup", 1);
  auto first = backup->AddSubunit(0, "first", 1);
  auto second = backup->AddSubunit(0, "second", 1);
  first->Finalize(Common::Error(kE1, ERROR_LOCATION));
  backup.reset();
  first.reset();
  second.reset();  // the last owner of the composite goes with it
  EXPECT_EQ(OutcomeCodes("backup"), (std::vector<Codes>{{kE1}}));
  EXPECT_EQ(OutcomeCodes("second"), (std::vector<Codes>{{}}));
}

// A failing subunit does not keep its parent's handler from its outcome, nor
// the other subunits from theirs; the caller still sees the failure.
TEST_F(ProgressFinalizationTest, FailingSubunitDoesNotStopTheParentsFinalization) {
  auto root = MakeRoot();
  auto job = root->AddCompositeSubunit(PUFM_CHILDREN_DRIVEN, "job", 1);
  auto first = job->AddSubunit(PUFM_PARENT_DRIVEN, "first", 1);
  auto second = job->AddSubunit(PUFM_PARENT_DRIVEN, "second", 1);
  log_->FailFinalize("first");
  log_->FailFinalize("second");
  try {
    job->Finalize(Common::Error(kParentError, ERROR_LOCATION));
    ADD_FAILURE() << "the failure was lost";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Testing::kHandlerFailure);
  }
  for (const char* name : {"first", "second", "job"}) {
    ASSERT_EQ(log_->Outcomes(name).size(), 1u) << name;
    EXPECT_EQ(log_->Outcomes(name)[0].GetCode(), kParentError) << name;
  }
  EXPECT_DOUBLE_EQ(root->GetCurrent(), 1);
  job.reset();
  first.reset();
  second.reset();
  EXPECT_EQ(log_->Outcomes("job").size(), 1u);  // no second, successful outcome
}

// A named unit whose parent was finalized first still hands its outcome to
// its own handler; the parent's refusal reaches the caller.
TEST_F(ProgressFinalizationTest, NamedUnitGetsItsOutcomeWhenItsParentRefusesTheNotice) {
  auto root = MakeRoot();
  auto job = root->AddCompositeSubunit("", 1);
  auto late = job->AddSubunit("late", 1);
  job->Finalize(Common::Error());
  try {
    late->Finalize(Common::Error(kE1, ERROR_LOCATION));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorObjectInvalid);
  }
  EXPECT_EQ(OutcomeCodes("late"), (std::vector<Codes>{{kE1}}));

  // Dropped instead of finalized: the refusal is traced, the outcome given.
  Testing::TraceCapture trace;
  auto job2 = root->AddCompositeSubunit("", 1);
  auto dropped2 = job2->AddSubunit("dropped2", 1);
  job2->Finalize(Common::Error());
  dropped2.reset();
  EXPECT_EQ(OutcomeCodes("dropped2"), (std::vector<Codes>{{}}));
  ASSERT_EQ(trace.Errors().size(), 1u);
  EXPECT_EQ(trace.Errors()[0].error.GetCode(), kErrorObjectInvalid);
}

}  // namespace
}  // namespace AppBackup

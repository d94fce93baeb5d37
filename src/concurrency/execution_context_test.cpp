/*
 * Exercises the workers' context through its public interfaces, with a component manager that
 * merely records names. The fixture makes a fresh context for each test. The tests follow
 * cancellation across two handles to one canceller, check that the inert services accept calls and
 * overwrite their outputs, and build and finish several progress trees in a row.
 */
#include "concurrency/execution_context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/disposable.h"

namespace AppBackup {
namespace {

// Keeps names only: the component pointer is ignored, repeated names count again, and
// unregistering removes nothing.
class CountingComponentManager : public ComponentManagement::ComponentManager {
 public:
  std::uint32_t GetComponentCount() override { return static_cast<std::uint32_t>(names.size()); }
  std::vector<std::string> ListComponents() override { return names; }
  void Refresh() override {}
  void RegisterComponent(const std::string& name, std::shared_ptr<void>) override { names.push_back(name); }
  void UnregisterComponent(const std::string&) override {}
  std::vector<std::string> names;
};

class CountingCancelCallback : public CancelCallback {
 public:
  void OnCancel() override { calls.fetch_add(1); }
  // Atomic, so the count stays right even if cancellations arrive on different threads.
  std::atomic<int> calls{0};
};

class ExecutionContextTest : public ::testing::Test {
 protected:
  // Declared before the context, which holds a plain pointer to it, so it is built first and
  // destroyed last.
  CountingComponentManager manager_;
  std::shared_ptr<GenericExecutionContext> context_ = CreateWorkersExecutionContext(&manager_);
};

TEST_F(ExecutionContextTest, CancelReachesTheOneSharedCanceller) {
  auto first = context_->GetCanceller();
  auto second = context_->GetCanceller();
  ASSERT_EQ(first, second);
  auto callback = std::make_shared<CountingCancelCallback>();
  auto registration = first->RegisterCancelCallback(callback);
  EXPECT_FALSE(second->IsCancelled());

  auto control = std::dynamic_pointer_cast<Core::OperationalHandler>(context_);
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(control->Cancel().IsSuccess());
  // A repeated cancellation succeeds as well but must not notify again, so the callback count
  // below stays at 1.
  EXPECT_TRUE(control->Cancel().IsSuccess());
  EXPECT_TRUE(first->IsCancelled());
  EXPECT_TRUE(second->IsCancelled());
  EXPECT_EQ(callback->calls.load(), 1);
  EXPECT_THROW(context_->GetCanceller()->ThrowIfCancelled(ERROR_LOCATION), Common::Error);
  EXPECT_TRUE(control->Refresh().IsSuccess());
}

TEST_F(ExecutionContextTest, InertServicesAndQueries) {
  // Each call makes a new progress object, unlike the event handler and callback below, whose
  // addresses must stay the same.
  EXPECT_NE(context_->GetDataTransferProgress(), context_->GetDataTransferProgress());
  auto transfer = context_->GetDataTransferProgress();
  transfer->OnTransferStarted(10);
  transfer->OnBytesTransferred(10);
  transfer->OnTransferFinished(Common::Error());

  // Several starting values, including the expected 1, show that the status is assigned and not
  // adjusted: -7 becomes 1 just as 42 does.
  for (std::int32_t before : {0, -7, 1, 42}) {
    std::int32_t status = before;
    std::map<std::string, Common::UString> details{{"a", u"x"}, {"b", u"y"}};
    context_->GetOperationStatus(99, status, details);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(details.empty());
  }

  EXPECT_EQ(&context_->GetEventHandler(), &context_->GetEventHandler());
  EXPECT_EQ(&context_->GetProgressCallback(), &context_->GetProgressCallback());
  context_->GetEventHandler().OnWarning(Common::Error(0x00060006, ERROR_LOCATION));
  context_->GetProgressCallback().OnProgress(1, 2);

  const auto version = context_->GetInterfaceVersion();
  EXPECT_EQ(version.major, 1u);
  EXPECT_EQ(version.minor, 0u);
}

TEST_F(ExecutionContextTest, ComponentRegistryIsTheGivenManagerAndOutlivesTheContext) {
  EXPECT_EQ(context_->GetComponentRegistry(), &manager_);
  context_->GetComponentRegistry()->RegisterComponent("archive", nullptr);
  // Destroys the context. The manager is only borrowed, so the name registered through the context
  // is still there and a second one can follow it.
  context_.reset();
  EXPECT_EQ(manager_.GetComponentCount(), 1u);
  manager_.RegisterComponent("second", nullptr);
  EXPECT_EQ(manager_.ListComponents(), (std::vector<std::string>{"archive", "second"}));
}

// Every tree of the context has a handler of its own: finishing one tree
// leaves the context able to make the next.
TEST_F(ExecutionContextTest, RootUnitsFollowEachOther) {
  // More than one round is needed, because a root handler shared between trees would fail only
  // after the first root is finalized.
  for (int i = 0; i < 3; ++i) {
    auto root = context_->CreateRootProgressUnit(100);
    auto leaf = root->AddSubunit("step", 2);
    leaf->SetCurrent(1);
    // The only subunit stands at 1 of 2, which the root reports as 0.5.
    EXPECT_DOUBLE_EQ(root->GetCurrent(), 0.5);
    leaf->Finalize(Common::Error());
    root->Finalize(Common::Error());
    // Written out instead of EXPECT_THROW so that the error code can be checked too; reaching the
    // line after the call counts as a failure.
    try {
      (void)root->GetCurrent();
      ADD_FAILURE() << "a finalized root answered";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorObjectInvalid);
    }
  }
}

}  // namespace
}  // namespace AppBackup

/*
 * Checks how a task's Execute turns the outcome of DoExecute into observer notices, errors or
 * nothing. Each test hands FunctionTask a lambda to play the work, then runs Execute or Cancel and
 * looks at what was recorded. Observers write their ids into a log shared by the test, so its
 * contents show both who was told and in what order.
 */
#include "concurrency/task.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace AppBackup::Concurrency {
namespace {

class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<bool()> work) : work_(std::move(work)) {}
  std::function<void(const Common::Error&)> onError;  // replaces the default when set
  std::vector<Common::Error> errors;

 protected:
  bool DoExecute() override { return work_(); }
  // Records the error before anything can throw, so errors holds it even when the default handler
  // leaves by exception.
  void OnError(const Common::Error& error) override {
    errors.push_back(error);
    if (onError) {
      onError(error);
    } else {
      Task::OnError(error);
    }
  }

 private:
  std::function<bool()> work_;
};

class CountingObserver : public TaskObserver {
 public:
  CountingObserver(std::vector<int>* log, int id) : log_(log), id_(id) {}
  void OnTaskCompleted() override { log_->push_back(id_); }

 private:
  // Not owned: the tests declare the log before the task, so it outlives the observers the task
  // holds.
  std::vector<int>* log_;
  int id_;
};

TEST(TaskTest, ObserversAreToldInOrderOnceOnSuccess) {
  std::vector<int> log;
  FunctionTask task([] { return true; });
  task.AddObserver(std::make_shared<CountingObserver>(&log, 1));
  TaskObserverChain other;
  other.AddObserver(std::make_shared<CountingObserver>(&log, 2));
  other.AddObserver(std::make_shared<CountingObserver>(&log, 3));
  // Moves the observers behind the one already there and leaves the source chain empty, hence 1,
  // then 2, 3.
  task.TakeObservers(other);
  EXPECT_FALSE(other.HasObservers());
  task.Execute();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(task.HasObservers());
  task.Execute();  // a second completion tells nobody
  EXPECT_EQ(log.size(), 3u);
}

TEST(TaskTest, FalseFromDoExecuteTellsNobody) {
  std::vector<int> log;
  FunctionTask task([] { return false; });
  task.AddObserver(std::make_shared<CountingObserver>(&log, 1));
  task.Execute();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(task.errors.empty());
}

TEST(TaskTest, FailureIsWrappedAndThrownByTheDefaultOnError) {
  std::vector<int> log;
  // The explicit bool return type is needed because a body that only throws would deduce void,
  // which std::function<bool()> rejects.
  FunctionTask task([]() -> bool { Common::ThrowError(Common::Error(0x30003, ERROR_LOCATION)); });
  task.AddObserver(std::make_shared<CountingObserver>(&log, 1));
  try {
    task.Execute();
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorTaskFailed);
    EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), "Failed to execute a task.");
    EXPECT_STREQ(error.GetLocation().function, "Execute");
    EXPECT_EQ(error.GetLocation().line, 51u);
    // The wrapper has its own code and location; the original error survives as its reason.
    EXPECT_EQ(error.GetReason().GetCode(), 0x30003u);
  }
  EXPECT_TRUE(log.empty());
}

TEST(TaskTest, HandledFailureCompletesTheTask) {
  std::vector<int> log;
  FunctionTask task([]() -> bool { throw std::bad_alloc(); });
  // A handler that returns normally counts as handling the failure, so observer 7 is still told.
  task.onError = [](const Common::Error&) {};
  task.AddObserver(std::make_shared<CountingObserver>(&log, 7));
  task.Execute();
  ASSERT_EQ(task.errors.size(), 1u);
  EXPECT_EQ(task.errors[0].GetCode(), kErrorTaskFailed);
  EXPECT_EQ(task.errors[0].GetReason().GetCode(), Common::kErrorOutOfMemory);
  EXPECT_EQ(log, (std::vector<int>{7}));
}

TEST(TaskTest, ForeignExceptionsPassUnchanged) {
  std::vector<int> log;
  FunctionTask task([]() -> bool { throw std::logic_error("x"); });
  // Set to show that even a handler that would swallow errors is bypassed for this exception type.
  task.onError = [](const Common::Error&) {};
  task.AddObserver(std::make_shared<CountingObserver>(&log, 1));
  EXPECT_THROW(task.Execute(), std::logic_error);
  EXPECT_TRUE(task.errors.empty());
  EXPECT_TRUE(log.empty());
}

TEST(TaskTest, CancelSetsTheFlagForGood) {
  FunctionTask task([] { return true; });
  EXPECT_FALSE(task.IsCancelled());
  task.Cancel();
  // Repeating the call must not toggle the flag back.
  task.Cancel();
  EXPECT_TRUE(task.IsCancelled());
}

}  // namespace
}  // namespace AppBackup::Concurrency

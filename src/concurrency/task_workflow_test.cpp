/*
 * Checks the workflow and its barriers from outside, with real worker threads. Most cases use a
 * single worker and park it on a gate, which makes the queue's content predictable while tasks are
 * pushed; opening the gate then lets the recorded order of ids show what ran when. States that a
 * worker reaches a little later are polled, while results that a call promises on return are
 * checked directly.
 */
#include "concurrency/task_workflow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "concurrency/task_barrier.h"
#include "concurrency/task_queue.h"
#include "concurrency/tasks_test_util.h"

namespace AppBackup::Concurrency {
namespace {

using Testing::FunctionTask;
using Testing::Gate;

Common::Error Canceled() { return Common::Error(0x4000F, ERROR_LOCATION_AT("test", 1)); }

// One worker makes the order of execution deterministic, and the limit of 20 is small enough to
// fill. Cases that need another limit or idle time change just that field.
SimpleTaskWorkflowSettings SessionSettings() {
  SimpleTaskWorkflowSettings settings;
  settings.WorkersCount = Core::Optional<std::uint64_t>(1);
  settings.RetireIdleWorkers = true;
  settings.UnlimitedQueue = false;
  settings.QueueLimit = 20;
  return settings;
}

// Records the ids of its tasks in the order they run. The tasks keep a plain pointer to this
// object, so it must outlive their execution; the mutex lets the test read while a worker appends.
class Order {
 public:
  std::shared_ptr<FunctionTask> Task(int id) {
    return std::make_shared<FunctionTask>([this, id] {
      std::lock_guard<std::mutex> guard(mutex_);
      ids_.push_back(id);
    });
  }
  std::vector<int> Ids() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> ids_;
};

// With the worker parked, ids 0 to 19 fill the limit of 20, id 99 is refused, and the forced id 20
// makes 21 queued. Each push goes to the front, so they run from 20 down to 0.
TEST(SimpleTaskWorkflowTest, LimitRefusesTryPushButNotForcePush) {
  SimpleTaskWorkflow workflow(SessionSettings());
  workflow.Start();
  Gate gate;
  Order order;
  ASSERT_TRUE(workflow.TryPushTask(std::make_shared<FunctionTask>([&] { gate.Wait(); }), 0));
  // Until the worker has taken the gate task, that task would itself use up one of the 20 places.
  gate.WaitEntered();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(workflow.TryPushTask(order.Task(i), 0)) << i;
  EXPECT_FALSE(workflow.TryPushTask(order.Task(99), 0));
  EXPECT_TRUE(workflow.ForcePushTask(order.Task(20), 0));
  EXPECT_EQ(workflow.GetQueue()->GetQueuedCount(), 21u);
  gate.Open();
  workflow.WaitUntilEmpty();
  std::vector<int> ids = order.Ids();
  ASSERT_EQ(ids.size(), 21u);
  EXPECT_EQ(ids.front(), 20);  // the newest first
  EXPECT_EQ(ids.back(), 0);
  workflow.Terminate(Canceled());
}

// The gate keeps the worker busy until all three ids are queued; otherwise id 1 could run before
// id 2 arrives and both positions would give the same order.
TEST(SimpleTaskWorkflowTest, PositionZeroIsLastInFirstOutOtherwiseInOrder) {
  for (int position : {0, 1}) {
    SimpleTaskWorkflow workflow(SessionSettings());
    workflow.Start();
    Gate gate;
    Order order;
    workflow.PushTask(std::make_shared<FunctionTask>([&] { gate.Wait(); }), position);
    gate.WaitEntered();
    for (int i = 1; i <= 3; ++i) workflow.PushTask(order.Task(i), position);
    gate.Open();
    workflow.WaitUntilEmpty();
    EXPECT_EQ(order.Ids(), position == 0 ? (std::vector<int>{3, 2, 1}) : (std::vector<int>{1, 2, 3}));
  }
}

// The hold keeps the queue open while there is no worker at all, so the second push is still
// accepted and brings in a new worker.
TEST(SimpleTaskWorkflowTest, IdleWorkerRetiresAndANewOneIsHiredOnDemand) {
  SimpleTaskWorkflowSettings settings = SessionSettings();
  settings.IdleWaitMilliseconds = 30;
  SimpleTaskWorkflow workflow(settings);
  workflow.Start();
  EXPECT_EQ(workflow.GetWorkerCount(), 0u);  // hired when work arrives
  Order order;
  workflow.PushTask(order.Task(1), 0);
  workflow.WaitUntilEmpty();
  // An empty queue does not mean that the worker has left: it first waits out its 30 idle
  // milliseconds, so the count is polled.
  EXPECT_TRUE(Testing::Eventually([&] { return workflow.GetWorkerCount() == 0; }));
  workflow.PushTask(order.Task(2), 0);
  EXPECT_TRUE(Testing::Eventually([&] { return order.Ids().size() == 2; }));
  workflow.Stop();
  EXPECT_EQ(workflow.GetWorkerCount(), 0u);
}

// Without RetireIdleWorkers all three workers are there as soon as Start returns, in contrast to
// the count of 0 in the test above.
TEST(SimpleTaskWorkflowTest, FixedWorkersAreHiredAtStartAndStopRunsTheQueueDry) {
  SimpleTaskWorkflowSettings settings;
  settings.WorkersCount = Core::Optional<std::uint64_t>(3);
  SimpleTaskWorkflow workflow(settings);
  workflow.Stop();  // never started: returns at once
  workflow.Start();
  workflow.Start();  // already started: nothing
  EXPECT_EQ(workflow.GetWorkerCount(), 3u);
  Order order;
  for (int i = 0; i < 50; ++i) workflow.PushTask(order.Task(i), 1);
  // Nothing waits for the queue beforehand, so finding all 50 ids afterwards shows that Stop
  // itself lets the queued work finish.
  workflow.Stop();
  EXPECT_EQ(order.Ids().size(), 50u);
  EXPECT_EQ(workflow.GetWorkerCount(), 0u);
  EXPECT_FALSE(workflow.IsStarted());
  // Stopping records no error, which sets it apart from Terminate and is why the same workflow can
  // start again.
  EXPECT_TRUE(workflow.GetTerminationError().IsSuccess());
  workflow.Start();  // a new hold, the queue restarted
  EXPECT_TRUE(workflow.PushTask(order.Task(50), 1));
  workflow.WaitUntilEmpty();
  EXPECT_EQ(order.Ids().size(), 51u);
}

class TerminationRecorder : public TaskQueueTerminationCallback {
 public:
  void OnTaskQueueTerminated(const Common::Error& error) override { codes.push_back(error.GetCode()); }
  std::vector<std::uint32_t> codes;
};

// The limit of 1 is taken by the queued task while the gate task runs, so the producer's push
// finds no room. Termination then has to treat three tasks differently: the running one is
// canceled, the queued one is dropped without a Cancel, and the one being pushed is refused.
TEST(SimpleTaskWorkflowTest, TerminateReleasesABlockedProducerAndRefusesEverythingAfter) {
  SimpleTaskWorkflowSettings settings = SessionSettings();
  settings.QueueLimit = 1;
  SimpleTaskWorkflow workflow(settings);
  workflow.Start();
  Gate gate;
  auto running = std::make_shared<FunctionTask>([&] { gate.Wait(); });
  workflow.PushTask(running, 0);
  gate.WaitEntered();
  auto queued = std::make_shared<FunctionTask>(nullptr);
  workflow.PushTask(queued, 0);
  // -1 while the push has not returned, then 1 for accepted or 0 for refused.
  std::atomic<int> blocked{-1};
  std::thread producer([&] { blocked = workflow.PushTask(std::make_shared<FunctionTask>(nullptr), 0) ? 1 : 0; });
  EXPECT_TRUE(Testing::Eventually([&] { return workflow.GetQueue()->GetQueuedCount() == 1 && blocked.load() == -1; }));
  auto early = std::make_shared<TerminationRecorder>();
  auto earlyRegistration = workflow.AddTerminationListener(early);
  // The gate is still closed when this returns, so Terminate does not wait for the running task;
  // Cancel on a FunctionTask only counts and does not open the gate.
  workflow.Terminate(Canceled());
  producer.join();
  EXPECT_EQ(blocked.load(), 0);
  EXPECT_EQ(running->cancels.load(), 1);
  EXPECT_EQ(queued->cancels.load(), 0);
  EXPECT_EQ(early->codes, std::vector<std::uint32_t>{0x4000F});
  auto late = std::make_shared<TerminationRecorder>();
  auto lateRegistration = workflow.AddTerminationListener(late);
  // A listener added after the termination is told during its registration, with the same error.
  EXPECT_EQ(late->codes, std::vector<std::uint32_t>{0x4000F});
  EXPECT_FALSE(workflow.TryPushTask(std::make_shared<FunctionTask>(nullptr), 0));
  EXPECT_EQ(workflow.GetTerminationError().GetCode(), 0x4000Fu);
  workflow.ReleaseSyncHelper();  // no hold left: nothing changes
  gate.Open();
  // Terminate leaves the started flag alone. It falls when the pool reports that it has stopped,
  // which needs the gate task to end first.
  EXPECT_TRUE(Testing::Eventually([&] { return !workflow.IsStarted(); }));
  EXPECT_THROW(workflow.Start(), Common::Error);
}

TEST(SimpleTaskWorkflowTest, DestroyingAStartedWorkflowCancelsAndWaitsForWorkers) {
  auto recorder = std::make_shared<TerminationRecorder>();
  Gate gate;
  std::atomic<bool> finished{false};
  auto running = std::make_shared<FunctionTask>([&] {
    gate.Wait();
    finished = true;
  });
  // Opens the gate only after the cancel has been counted. If the destructor waited for its worker
  // without canceling the task, the test would hang instead of passing.
  std::thread opener([&] {
    while (running->cancels.load() == 0) std::this_thread::yield();
    gate.Open();
  });
  CallbackRegistrationPtr outliving;
  {
    SimpleTaskWorkflow workflow(SessionSettings());
    outliving = workflow.AddTerminationListener(recorder);
    workflow.Start();
    workflow.PushTask(running, 0);
    workflow.PushTask(std::make_shared<FunctionTask>(nullptr), 0);
    gate.WaitEntered();
    // The destructor cancels the running task and waits for its worker.
  }
  outliving.reset();  // its holder is gone: no effect
  opener.join();
  // The worker sets this after the gate opens, and joining the opener does not wait for that; a
  // true value therefore shows that the destructor waited for the worker.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(running->cancels.load(), 1);
  EXPECT_EQ(recorder->codes, std::vector<std::uint32_t>{0x15D0321});
}

// The hold is the only thing active here, so returning it closes the queue: pushes are refused
// although no error is recorded. The second release finds no hold and does nothing.
TEST(SimpleTaskWorkflowTest, ReleasingTheHoldShutsAnIdleQueueDownWithoutError) {
  SimpleTaskWorkflow workflow(SessionSettings());
  workflow.WaitUntilEmpty();  // a new workflow is empty
  workflow.Start();
  workflow.ReleaseSyncHelper();
  workflow.ReleaseSyncHelper();
  EXPECT_TRUE(workflow.GetTerminationError().IsSuccess());
  EXPECT_FALSE(workflow.TryPushTask(std::make_shared<FunctionTask>(nullptr), 0));
}

// The count is atomic because a completion can be reported on a worker thread while the test reads
// it.
class CountingObserver : public TaskObserver {
 public:
  void OnTaskCompleted() override { ++count; }
  std::atomic<int> count{0};
};

// A barrier fires when two conditions are met, in either order of arrival: Execute has finalized
// it and its registered tasks have completed. The first part has no tasks, so Execute alone is
// enough, and a second Execute is an assertion error.
TEST(TaskBarrierTest, FiresAfterFinalizationAndTheLastCompletion) {
  SimpleTaskWorkflow workflow(SessionSettings());
  auto empty = workflow.CreateBarrier();
  auto observer = std::make_shared<CountingObserver>();
  empty->AddObserver(observer);
  empty->Execute();  // no task: fires at once
  EXPECT_EQ(observer->count.load(), 1);
  try {
    empty->Execute();
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_STREQ(error.GetTextField("Expression"), "!wasFinalized");
  }

  workflow.Start();
  auto barrier = workflow.CreateBarrier();
  auto done = std::make_shared<CountingObserver>();
  barrier->AddObserver(done);
  std::vector<std::shared_ptr<FunctionTask>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(std::make_shared<FunctionTask>(nullptr));
    // Registration comes before the push, so a task cannot complete before the barrier knows about
    // it.
    barrier->Register(*tasks.back());
  }
  for (auto& task : tasks) workflow.PushTask(task, 1);
  workflow.WaitUntilEmpty();
  EXPECT_EQ(done->count.load(), 0);  // not finalized yet
  barrier->Execute();
  EXPECT_EQ(done->count.load(), 1);
  workflow.Terminate(Canceled());
}

// Task 1 fills the limit of 1, yet the continuation is queued as well, giving 2. It goes to the
// front and runs before task 1, hence the order 2, 1.
TEST(TaskBarrierTest, ContinuationIsQueuedAtTheFrontEvenWhenFull) {
  SimpleTaskWorkflowSettings settings = SessionSettings();
  settings.QueueLimit = 1;
  SimpleTaskWorkflow workflow(settings);
  workflow.Start();
  Gate gate;
  Order order;
  workflow.PushTask(std::make_shared<FunctionTask>([&] { gate.Wait(); }), 0);
  gate.WaitEntered();
  workflow.PushTask(order.Task(1), 0);  // the queue is full now
  auto barrier = workflow.CreateBarrier();
  auto done = std::make_shared<CountingObserver>();
  barrier->AddObserver(done);
  barrier->SetContinuation(order.Task(2), 0);
  barrier->Execute();
  EXPECT_EQ(workflow.GetQueue()->GetQueuedCount(), 2u);
  // With a continuation set, Execute does not tell the observers yet; they wait for the
  // continuation itself.
  EXPECT_EQ(done->count.load(), 0);
  gate.Open();
  workflow.WaitUntilEmpty();
  EXPECT_EQ(order.Ids(), (std::vector<int>{2, 1}));
  EXPECT_EQ(done->count.load(), 1);  // told when the continuation completed
  workflow.Terminate(Canceled());
}

// The barrier outlives the workflow and its queue. Its continuation is dropped, but the observers
// are still told, so nobody waits for a completion that cannot come.
TEST(TaskBarrierTest, ContinuationOfAVanishedQueueNeverRuns) {
  std::shared_ptr<TaskBarrier> barrier;
  Order order;
  {
    SimpleTaskWorkflow workflow(SessionSettings());
    barrier = workflow.CreateBarrier();
    barrier->SetContinuation(order.Task(1), 0);
  }
  auto done = std::make_shared<CountingObserver>();
  barrier->AddObserver(done);
  barrier->Execute();
  EXPECT_EQ(done->count.load(), 1);
  EXPECT_TRUE(order.Ids().empty());
}

}  // namespace
}  // namespace AppBackup::Concurrency

#include "concurrency/task_workers_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/disposable.h"
#include "concurrency/tasks_test_util.h"

namespace AppBackup::Concurrency {
namespace {

using Testing::FunctionTask;

class StopCount : public TaskWorkersPoolStoppedCallback {
 public:
  void OnTaskWorkersPoolStopped() override { ++calls; }
  std::atomic<int> calls{0};
};

class TerminationCode : public TaskQueueTerminationCallback {
 public:
  void OnTaskQueueTerminated(const Common::Error& error) override { code = error.GetCode(); }
  std::atomic<std::uint32_t> code{0};
};

SimpleTaskWorkflowSettings Fixed(std::uint64_t count) {
  SimpleTaskWorkflowSettings settings;
  settings.WorkersCount = Core::Optional<std::uint64_t>(count);
  return settings;
}

TEST(TaskWorkersPoolTest, SettingsAreChecked) {
  auto queue = std::make_shared<TaskQueue>();
  try {
    TaskWorkersPool::Create(queue, Fixed(0));
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_STREQ(error.GetTextField("Expression"), "settings.WorkersCount.IsNull() || settings.WorkersCount.Get()");
  }
  try {
    TaskWorkersPool::Create(nullptr, Fixed(1));
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_STREQ(error.GetTextField("Expression"), "Queue");
  }
}

TEST(TaskWorkersPoolTest, NeverStartedPoolStopsAtOnceAndTellsNobody) {
  auto queue = std::make_shared<TaskQueue>();
  auto pool = TaskWorkersPool::Create(queue, Fixed(2));
  auto listener = std::make_shared<StopCount>();
  auto registration = pool->AddStoppedListener(listener);
  pool->Stop();
  EXPECT_EQ(listener->calls.load(), 0);
}

TEST(TaskWorkersPoolTest, AFailingTaskTerminatesTheQueueAndThePoolStopsOnce) {
  auto queue = std::make_shared<TaskQueue>();
  queue->AddHold();
  auto pool = TaskWorkersPool::Create(queue, Fixed(3));
  auto stopped = std::make_shared<StopCount>();
  auto terminated = std::make_shared<TerminationCode>();
  auto r1 = pool->AddStoppedListener(stopped);
  auto r2 = queue->AddTerminationListener(terminated);
  pool->Start();
  EXPECT_EQ(pool->GetWorkerCount(), 3u);
  queue->PushTask(std::make_shared<FunctionTask>([] { Common::ThrowError(Common::Error(0x90009, ERROR_LOCATION)); }), 0,
                  0);
  pool->Stop();  // the queue shut down through the failure
  EXPECT_EQ(terminated->code.load(), kErrorTaskFailed);
  EXPECT_EQ(queue->GetTerminationError().GetReason().GetCode(), 0x90009u);
  EXPECT_EQ(stopped->calls.load(), 1);
  EXPECT_EQ(pool->GetWorkerCount(), 0u);
  auto late = std::make_shared<StopCount>();
  auto r3 = pool->AddStoppedListener(late);
  EXPECT_EQ(late->calls.load(), 1);  // told at once
}

TEST(TaskWorkersPoolTest, OverloadHiresOnlyUpToTheMaximum) {
  auto queue = std::make_shared<TaskQueue>();
  queue->AddHold();
  SimpleTaskWorkflowSettings settings = Fixed(2);
  settings.RetireIdleWorkers = true;
  auto pool = TaskWorkersPool::Create(queue, settings);
  pool->Start();
  EXPECT_EQ(pool->GetWorkerCount(), 0u);
  Testing::Gate gate;
  for (int i = 0; i < 5; ++i) queue->PushTask(std::make_shared<FunctionTask>([&] { gate.Wait(); }), 1, 0);
  EXPECT_EQ(pool->GetWorkerCount(), 2u);
  gate.Open();
  queue->FinishHold();
  pool->Stop();
  EXPECT_EQ(pool->GetWorkerCount(), 0u);
}

TEST(TaskWorkersPoolTest, EachOverloadHiresAsManyWorkersAsItCounts) {
  auto queue = std::make_shared<TaskQueue>();
  queue->AddHold();
  SimpleTaskWorkflowSettings settings = Fixed(3);
  settings.RetireIdleWorkers = true;
  auto pool = TaskWorkersPool::Create(queue, settings);
  pool->Start();
  // Each task holds its worker; the next push finds no waiting worker and
  // one queued task, so it hires exactly one more, up to the maximum.
  std::vector<std::unique_ptr<Testing::Gate>> gates;
  for (std::size_t i = 0; i < 4; ++i) {
    gates.push_back(std::make_unique<Testing::Gate>());
    Testing::Gate* gate = gates.back().get();
    queue->PushTask(std::make_shared<FunctionTask>([gate] { gate->Wait(); }), 1, 0);
    EXPECT_EQ(pool->GetWorkerCount(), std::min<std::size_t>(i + 1, 3)) << i;
    if (i < 3) gate->WaitEntered();
  }
  for (auto& gate : gates) gate->Open();
  queue->FinishHold();
  pool->Stop();
  EXPECT_EQ(pool->GetWorkerCount(), 0u);
}

// What a task leaves in its thread's thread-local storage (as a library's
// per-thread state) is gone when the pool's stop returns: a stopped pool's
// threads have ended, also those of workers that retired before the stop.
std::atomic<int> endedThreads{0};

struct ThreadLocalState {
  ~ThreadLocalState() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow ending widens the window
    ++endedThreads;
  }
  void Touch() {}
};

TEST(TaskWorkersPoolTest, AStoppedPoolsThreadsHaveEndedWithTheirThreadLocalState) {
  for (const bool retire : {false, true}) {
    endedThreads = 0;
    auto queue = std::make_shared<TaskQueue>();
    queue->AddHold();
    SimpleTaskWorkflowSettings settings = Fixed(3);
    settings.RetireIdleWorkers = retire;
    settings.IdleWaitMilliseconds = 1;
    auto pool = TaskWorkersPool::Create(queue, settings);
    pool->Start();
    std::vector<std::unique_ptr<Testing::Gate>> gates;
    for (int i = 0; i < 3; ++i) {
      gates.push_back(std::make_unique<Testing::Gate>());
      Testing::Gate* gate = gates.back().get();
      queue->PushTask(std::make_shared<FunctionTask>([gate] {
                        thread_local ThreadLocalState state;
                        state.Touch();
                        gate->Wait();
                      }),
                      1, 0);
      gate->WaitEntered();  // each task holds a worker of its own
    }
    for (auto& gate : gates) gate->Open();
    if (retire) {
      EXPECT_TRUE(Testing::Eventually([&] { return pool->GetWorkerCount() == 0; }));
    }
    queue->FinishHold();
    pool->Stop();
    EXPECT_EQ(endedThreads.load(), 3) << "retire " << retire;
  }
}

std::atomic<int> endedWorkers{0};

struct CountsItsThreadsEnd {
  ~CountsItsThreadsEnd() { ++endedWorkers; }
  void Touch() {}
};

// The queue shuts down on the worker that finishes its last task, and tells the
// pool there. The pool's owner letting go at that moment must still be the one
// that waits for the worker: a worker that ran its own pool's destructor would
// wait for itself for ever.
TEST(TaskWorkersPoolTest, ThePoolsLastOwnerWaitsForTheWorkerThatReportsTheShutdown) {
  for (int round = 0; round < 2000; ++round) {
    endedWorkers = 0;
    auto queue = std::make_shared<TaskQueue>();
    auto pool = TaskWorkersPool::Create(queue, Fixed(1));
    pool->Start();
    Testing::Gate gate;
    queue->PushTask(std::make_shared<FunctionTask>([&gate] {
                      thread_local CountsItsThreadsEnd state;
                      state.Touch();
                      gate.Wait();
                    }),
                    1, 0);
    gate.WaitEntered();
    gate.Open();
    // Lets go a little later each round, so that some round meets the worker
    // inside its report.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100);
    while (std::chrono::steady_clock::now() < until) {
    }
    pool.reset();
    ASSERT_EQ(endedWorkers.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace AppBackup::Concurrency

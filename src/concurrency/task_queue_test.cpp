#include "concurrency/task_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "concurrency/async_deque.h"
#include "concurrency/tasks_test_util.h"

namespace AppBackup::Concurrency {
namespace {

using Testing::FunctionTask;

Common::Error MakeError(std::uint32_t code) { return Common::Error(code, ERROR_LOCATION_AT("test", 1)); }

std::shared_ptr<FunctionTask> NewTask() { return std::make_shared<FunctionTask>(nullptr); }

class Listener : public TaskQueueTerminationCallback,
                 public TaskQueueShutdownCallback,
                 public TaskQueueOverloadedCallback,
                 public TaskQueueEmptyCallback {
 public:
  void OnTaskQueueTerminated(const Common::Error& error) override { log.push_back("terminated:" + Code(error)); }
  void OnTaskQueueShutDown(const Common::Error& error) override { log.push_back("shutdown:" + Code(error)); }
  void OnTaskQueueOverloaded(std::uint64_t count) override { log.push_back("overloaded:" + std::to_string(count)); }
  void OnTaskQueueEmpty() override { log.push_back("empty"); }
  static std::string Code(const Common::Error& error) { return std::to_string(error.GetCode()); }
  std::vector<std::string> log;
};

struct Registered {
  explicit Registered(TaskQueue& queue) : listener(std::make_shared<Listener>()) {
    registrations.push_back(queue.AddTerminationListener(listener));
    registrations.push_back(queue.AddShutdownListener(listener));
    registrations.push_back(queue.AddOverloadedListener(listener));
    registrations.push_back(queue.AddEmptyListener(listener));
  }
  std::shared_ptr<Listener> listener;
  std::vector<CallbackRegistrationPtr> registrations;
};

using Log = std::vector<std::string>;

TEST(TaskQueueTest, NewQueueIsEmptyAtOnce) {
  TaskQueue queue;
  Registered r(queue);
  EXPECT_EQ(r.listener->log, Log{"empty"});
}

TEST(TaskQueueTest, WithAHoldTheQueueRunsEmptyAndGoesOn) {
  TaskQueue queue;
  queue.AddHold();
  Registered r(queue);
  r.listener->log.clear();
  auto task = NewTask();
  EXPECT_TRUE(queue.PushTask(task, 1, TaskQueue::kWaitWhenFull));  // re-arms Empty
  auto record = queue.AcquireTask(0);
  EXPECT_EQ(record->GetTask(), task);
  EXPECT_TRUE(record->Execute());
  EXPECT_EQ(r.listener->log, (Log{"overloaded:1", "empty"}));
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kWaitWhenFull));
  EXPECT_TRUE(queue.AcquireTask(0)->Execute());
  EXPECT_FALSE(queue.FinishHold());  // the last unit: the queue shuts itself down
  EXPECT_FALSE(queue.PushTask(NewTask(), 1, TaskQueue::kWaitWhenFull));
}

TEST(TaskQueueTest, WithoutAHoldTheLastTaskShutsTheQueueDown) {
  TaskQueue queue;
  Registered r(queue);
  r.listener->log.clear();
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kWaitWhenFull));
  EXPECT_FALSE(queue.AcquireTask(0)->Execute());
  EXPECT_EQ(r.listener->log, (Log{"overloaded:1", "empty", "shutdown:0"}));
  EXPECT_FALSE(queue.PushTask(NewTask(), 1, TaskQueue::kWaitWhenFull));
  EXPECT_TRUE(queue.GetTerminationError().IsSuccess());
}

TEST(TaskQueueTest, OverloadCountsAndFullQueueModes) {
  TaskQueue queue(20);
  queue.AddHold();
  Registered r(queue);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kWaitWhenFull));
  EXPECT_EQ(r.listener->log.back(), "overloaded:3");
  for (int i = 3; i < 20; ++i) EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kFailWhenFull));
  r.listener->log.clear();
  EXPECT_FALSE(queue.PushTask(NewTask(), 1, TaskQueue::kFailWhenFull));
  EXPECT_EQ(r.listener->log, Log{"overloaded:20"});
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kIgnoreLimit));
  EXPECT_EQ(queue.GetQueuedCount(), 21u);
  queue.Terminate(MakeError(0x4000F));
}

TEST(TaskQueueTest, FrontPushIsTakenFirstAndCancelledTasksAreSkipped) {
  TaskQueue queue;
  queue.AddHold();
  auto first = NewTask();
  auto front = NewTask();
  auto cancelled = NewTask();
  queue.PushTask(first, 1, 0);
  queue.PushTask(cancelled, 1, 0);
  queue.PushTask(front, 0, 0);
  cancelled->Cancel();
  EXPECT_EQ(queue.AcquireTask(0)->GetTask(), front);
  EXPECT_EQ(queue.AcquireTask(0)->GetTask(), first);
  auto skipped = queue.AcquireTask(0);
  EXPECT_TRUE(skipped->WasTaken());
  EXPECT_EQ(skipped->GetTask(), nullptr);
  EXPECT_TRUE(skipped->Execute());
  EXPECT_FALSE(queue.AcquireTask(0)->WasTaken());
  queue.FinishHold();
}

TEST(TaskQueueTest, TerminateCancelsRunningDropsQueuedAndTellsOnce) {
  TaskQueue queue;
  queue.AddHold();
  Registered r(queue);
  std::vector<std::shared_ptr<FunctionTask>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(NewTask());
    queue.PushTask(tasks.back(), 1, 0);
  }
  auto running1 = queue.AcquireTask(0);
  auto running2 = queue.AcquireTask(0);
  r.listener->log.clear();
  queue.Terminate(MakeError(0x4000F));
  queue.Terminate(MakeError(0x50005));
  EXPECT_EQ(tasks[0]->cancels.load(), 1);
  EXPECT_EQ(tasks[1]->cancels.load(), 1);
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(tasks[i]->cancels.load(), 0);
    EXPECT_EQ(tasks[i].use_count(), 1) << "queued task still held";
  }
  EXPECT_EQ(r.listener->log, Log{"terminated:" + std::to_string(0x4000F)});
  EXPECT_EQ(queue.GetTerminationError().GetCode(), 0x4000Fu);
  EXPECT_FALSE(queue.PushTask(NewTask(), 1, 0));
  running1.reset();
  running2.reset();
  EXPECT_FALSE(queue.FinishHold());

  queue.Restart();
  EXPECT_TRUE(queue.GetTerminationError().IsSuccess());
  r.listener->log.clear();
  queue.Terminate(MakeError(0x50005));
  EXPECT_EQ(r.listener->log.front(), "terminated:" + std::to_string(0x50005));
}

TEST(TaskQueueTest, ATaskThrowingSomethingElseEndsTheQueueWithThePlainTaskFailure) {
  const std::function<void()> throws[] = {
      [] { throw std::runtime_error("not an error value"); },
      [] { throw 42; },
  };
  for (const auto& work : throws) {
    TaskQueue queue;
    queue.AddHold();
    Registered r(queue);
    r.listener->log.clear();
    queue.PushTask(std::make_shared<FunctionTask>(work), 1, 0);
    EXPECT_FALSE(queue.AcquireTask(0)->Execute());
    const Common::Error error = queue.GetTerminationError();
    EXPECT_EQ(error.GetCode(), kErrorTaskFailed);
    EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), "Failed to execute a task.");
    EXPECT_TRUE(error.GetReason().IsSuccess());
    EXPECT_EQ(r.listener->log,
              (Log{"overloaded:1", "terminated:" + std::to_string(kErrorTaskFailed), "empty", "shutdown:0"}));
    EXPECT_FALSE(queue.FinishHold());
  }
}

TEST(TaskQueueTest, ARestartedQueueStartsFromNothing) {
  TaskQueue queue;
  queue.AddHold();
  for (int i = 0; i < 3; ++i) queue.PushTask(NewTask(), 1, 0);
  auto running = queue.AcquireTask(0);
  queue.Terminate(MakeError(0x4000F));
  running.reset();                   // finished after the stop: changes no count
  EXPECT_FALSE(queue.FinishHold());  // the same
  queue.Restart();
  EXPECT_EQ(queue.GetQueuedCount(), 0u);
  EXPECT_TRUE(queue.GetTerminationError().IsSuccess());

  // A new run with its own hold: the queue runs empty and goes on, as a new
  // queue would.
  queue.AddHold();
  Registered r(queue);
  EXPECT_EQ(r.listener->log, Log{"empty"});  // still latched from the stop
  r.listener->log.clear();
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, 0));
  EXPECT_TRUE(queue.AcquireTask(0)->Execute());
  EXPECT_EQ(r.listener->log, (Log{"overloaded:1", "empty"}));
  EXPECT_FALSE(queue.FinishHold());
  EXPECT_EQ(r.listener->log.back(), "shutdown:0");
}

// Overload counts, told from any pushing thread.
class OverloadLog : public TaskQueueOverloadedCallback {
 public:
  void OnTaskQueueOverloaded(std::uint64_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.push_back(count);
  }
  std::vector<std::uint64_t> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(counts_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> counts_;
};

TEST(TaskQueueTest, OverloadIsCappedAtTheLimit) {
  TaskQueue queue(2);
  queue.AddHold();
  auto overloads = std::make_shared<OverloadLog>();
  auto registration = queue.AddOverloadedListener(overloads);
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kWaitWhenFull));
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kWaitWhenFull));
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kIgnoreLimit));
  EXPECT_TRUE(queue.PushTask(NewTask(), 0, TaskQueue::kIgnoreLimit));
  EXPECT_EQ(queue.GetQueuedCount(), 4u);
  EXPECT_EQ(overloads->Take(), (std::vector<std::uint64_t>{1, 2, 2, 2}));
  queue.Terminate(MakeError(0x4000F));
}

TEST(TaskQueueTest, WaitingWorkersAreSubtractedFromTheOverload) {
  TaskQueue queue(20);
  queue.AddHold();
  auto overloads = std::make_shared<OverloadLog>();
  auto registration = queue.AddOverloadedListener(overloads);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&queue] { EXPECT_TRUE(queue.AcquireTask(TaskQueue::kWaitForever)->Execute()); });
  }
  ASSERT_TRUE(Testing::Eventually([&] { return queue.GetWaitingCount() == 3; }));
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, 0));  // one queued, three waiting
  EXPECT_EQ(overloads->Take(), std::vector<std::uint64_t>{});
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(queue.PushTask(NewTask(), 1, 0));
  for (std::thread& worker : workers) worker.join();
  EXPECT_FALSE(queue.FinishHold());
}

TEST(TaskQueueTest, AssertionErrors) {
  TaskQueue queue;
  try {
    queue.PushTask(nullptr, 1, 0);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorAssertion);
    EXPECT_STREQ(error.GetTextField("Expression"), "task");
  }
  EXPECT_THROW(queue.Terminate(Common::Error()), Common::Error);
  queue.AddHold();
  queue.PushTask(NewTask(), 1, 0);
  EXPECT_THROW(queue.Restart(), Common::Error);  // running and not empty
  queue.Terminate(MakeError(1));
}

using Deque = AsyncDeque<int>;

TEST(AsyncDequeTest, FlagsAndLimit) {
  Deque deque(2);
  EXPECT_TRUE(deque.Push(1, 0));
  EXPECT_TRUE(deque.Push(2, Deque::kPushFront));
  EXPECT_FALSE(deque.Push(3, Deque::kFailWhenFull));
  EXPECT_TRUE(deque.Push(4, Deque::kIgnoreLimit));
  std::vector<int> taken;
  while (deque.Take(0, [&](int&& v) { taken.push_back(v); })) {
  }
  EXPECT_EQ(taken, (std::vector<int>{2, 1, 4}));
}

TEST(AsyncDequeTest, TerminateReleasesABlockedProducerAndKeepsTheFirstError) {
  Deque deque(1);
  deque.Push(1, 0);
  std::atomic<int> result{-1};
  std::thread producer([&] { result = deque.Push(2, 0) ? 1 : 0; });
  while (true) {  // until the producer waits for room
    Deque::Lock lock(deque.GetLock());
    if (deque.ReductionWaitersLocked() == 1) break;
  }
  EXPECT_TRUE(deque.Terminate(MakeError(7)));
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(deque.Terminate(MakeError(8)));
  EXPECT_EQ(deque.GetTerminationError().GetCode(), 7u);
  EXPECT_FALSE(deque.Push(3, 0));  // terminated, not drained: no assertion
}

TEST(AsyncDequeTest, DrainReleasesConsumersAndRefusesPushes) {
  Deque deque;
  std::atomic<int> result{-1};
  std::thread consumer([&] { result = deque.Take(Deque::kWaitForever, [](int&&) {}) ? 1 : 0; });
  while (true) {
    Deque::Lock lock(deque.GetLock());
    if (deque.FreeItemWaitersLocked() == 1) break;
  }
  std::uint32_t state = deque.Drain();
  consumer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(state, SV_NO_MORE_DATA | SV_SHUTDOWN);
  try {
    deque.Push(1, 0);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_STREQ(error.GetTextField("Expression"), "!(State & SV_NO_MORE_DATA)");
  }
  deque.Restart();
  EXPECT_TRUE(deque.Push(1, 0));
}

TEST(AsyncDequeTest, TimedTakeOnAnEmptyDequeReturnsNothing) {
  Deque deque;
  EXPECT_FALSE(deque.Take(0, [](int&&) {}));
  EXPECT_FALSE(deque.Take(20, [](int&&) {}));
}

}  // namespace
}  // namespace AppBackup::Concurrency

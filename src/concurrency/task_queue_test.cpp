/*
 * Exercises the task queue and the deque beneath it, mostly on one thread. Tests play the worker
 * themselves: AcquireTask(0) polls, Execute or the end of the record finishes the task, and a
 * listener's log shows which signals came and in what order. A hold is added where the queue must
 * outlive its last task, and ended by FinishHold or Terminate before the queue is destroyed. Tests
 * with real threads first wait until the other side is blocked, so that the case under test really
 * arises. The last group drives AsyncDeque<int> directly for limits, blocking, termination and
 * draining.
 */
#include "concurrency/task_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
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

// Writes all four signals into one log, so that tests can check their order across kinds. It has
// no lock and fits only queues driven from one thread; threaded tests use OverloadLog.
class Listener : public TaskQueueTerminationCallback,
                 public TaskQueueShutdownCallback,
                 public TaskQueueOverloadedCallback,
                 public TaskQueueEmptyCallback {
 public:
  void OnTaskQueueTerminated(const Common::Error& error) override { log.push_back("terminated:" + Code(error)); }
  void OnTaskQueueShutDown(const Common::Error& error) override { log.push_back("shutdown:" + Code(error)); }
  void OnTaskQueueOverloaded(std::uint64_t count) override { log.push_back("overloaded:" + std::to_string(count)); }
  void OnTaskQueueEmpty() override { log.push_back("empty"); }
  // Decimal text: 0x4000F appears in the log as 262159.
  static std::string Code(const Common::Error& error) { return std::to_string(error.GetCode()); }
  std::vector<std::string> log;
};

// Keeps the listener alive, as the queue refers to it weakly. Declared after the queue in a test,
// it goes first, so signals from the queue's destructor reach nobody.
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
  // The constructor has latched Empty, so a listener registered later is told while registering.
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
  // The push finds one task and no waiting worker, hence 1. Finishing leaves active 1 equal to
  // hold 1 with nothing queued: empty, yet still running.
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
  // Without a hold the active count drops from 1 to 0, so this finish also shuts the queue down
  // and returns false.
  EXPECT_FALSE(queue.AcquireTask(0)->Execute());
  EXPECT_EQ(r.listener->log, (Log{"overloaded:1", "empty", "shutdown:0"}));
  EXPECT_FALSE(queue.PushTask(NewTask(), 1, TaskQueue::kWaitWhenFull));
  // Running dry is a regular end and stores no error.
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
  // The refused push signals as well: 20 tasks wait and no worker does.
  EXPECT_EQ(r.listener->log, Log{"overloaded:20"});
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, TaskQueue::kIgnoreLimit));
  EXPECT_EQ(queue.GetQueuedCount(), 21u);
  // Voids the open hold; otherwise the queue's destructor would report an active count of 1.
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
  // Cancelled while queued: it keeps its place and is only sorted out when taken.
  cancelled->Cancel();
  // Each temporary record dies at the end of its statement, which finishes the task without
  // running it.
  EXPECT_EQ(queue.AcquireTask(0)->GetTask(), front);
  EXPECT_EQ(queue.AcquireTask(0)->GetTask(), first);
  auto skipped = queue.AcquireTask(0);
  EXPECT_TRUE(skipped->WasTaken());
  // The take counts although there is no task, so Execute has a unit to finish; the hold makes it
  // return true.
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
    // Only the vector still owns the task: the queue dropped it without cancelling it.
    EXPECT_EQ(tasks[i]->cancels.load(), 0);
    EXPECT_EQ(tasks[i].use_count(), 1) << "queued task still held";
  }
  // The second error is ignored, and neither empty nor shutdown appears, as the two records are
  // not finished yet.
  EXPECT_EQ(r.listener->log, Log{"terminated:" + std::to_string(0x4000F)});
  EXPECT_EQ(queue.GetTerminationError().GetCode(), 0x4000Fu);
  EXPECT_FALSE(queue.PushTask(NewTask(), 1, 0));
  // Finishing after the termination completes the shutdown and changes no count; the open hold is
  // void in the same way.
  running1.reset();
  running2.reset();
  EXPECT_FALSE(queue.FinishHold());

  queue.Restart();
  EXPECT_TRUE(queue.GetTerminationError().IsSuccess());
  r.listener->log.clear();
  // Restart has re-armed the termination signal and forgotten the first error, so a new one gets
  // through.
  queue.Terminate(MakeError(0x50005));
  EXPECT_EQ(r.listener->log.front(), "terminated:" + std::to_string(0x50005));
}

TEST(TaskQueueTest, ATaskThrowingSomethingElseEndsTheQueueWithThePlainTaskFailure) {
  // Neither exception is a Common::Error, so the queue falls back to kErrorTaskFailed with no
  // reason attached.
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
    // Execute terminates the queue and returns false; the temporary record then dies, and its
    // destructor's finish adds empty and shutdown to the log.
    EXPECT_FALSE(queue.AcquireTask(0)->Execute());
    const Common::Error error = queue.GetTerminationError();
    EXPECT_EQ(error.GetCode(), kErrorTaskFailed);
    EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), "Failed to execute a task.");
    EXPECT_TRUE(error.GetReason().IsSuccess());
    // Termination carries the error, whereas the shutdown that follows reports 0.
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
  // Had the two late finishes been counted, active would stand at -1 and holds at 0 after this
  // run, and empty would be missing.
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
  // The third and fourth push leave 3 and 4 tasks queued, both cut to the limit of 2.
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
  // All three must be waiting before the push, or the overload would depend on thread start.
  ASSERT_TRUE(Testing::Eventually([&] { return queue.GetWaitingCount() == 3; }));
  EXPECT_TRUE(queue.PushTask(NewTask(), 1, 0));  // one queued, three waiting
  // One queued against three waiting gives 0, and 0 is not signalled.
  EXPECT_EQ(overloads->Take(), std::vector<std::uint64_t>{});
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(queue.PushTask(NewTask(), 1, 0));
  // Joining ensures the three tasks are finished, so that the hold is the last unit.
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

// RunOrPushTask on an idle queue: the caller runs the task as a worker would.
TEST(TaskQueueTest, RunOrPushRunsOnTheCallerWhenTheQueueIsIdle) {
  for (const bool withHold : {true, false}) {
    SCOPED_TRACE(withHold ? "with a hold" : "without a hold");
    TaskQueue queue;
    if (withHold) queue.AddHold();
    Registered r(queue);
    r.listener->log.clear();
    std::thread::id ranOn;
    auto task = std::make_shared<FunctionTask>([&] { ranOn = std::this_thread::get_id(); });
    // True means the task ran, even where that run was the last unit and shut the queue down.
    EXPECT_TRUE(queue.RunOrPushTask(task, 0, TaskQueue::kIgnoreLimit));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(queue.GetQueuedCount(), 0u);
    // Busy while it ran, idle again after it; no worker was asked for. Without
    // a hold the run was the queue's last unit, as for a worker's task.
    EXPECT_EQ(r.listener->log, withHold ? Log{"empty"} : (Log{"empty", "shutdown:0"}));
    if (withHold) {
      EXPECT_FALSE(queue.FinishHold());
    }
  }
}

TEST(TaskQueueTest, RunOrPushQueuesWhenATaskRunsOrWaits) {
  struct Case {
    const char* name;
    bool taken;  // the queue's task has been taken by a worker, else it waits
    int atBack;
  };
  // The first two cases are busy through the queued task, the third through active 2 against hold
  // 1.
  const Case cases[] = {{"a task waits, pushed at the front", false, 0},
                        {"a task waits, pushed at the back", false, 1},
                        {"a task runs", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskQueue queue;
    queue.AddHold();
    auto first = NewTask();
    ASSERT_TRUE(queue.PushTask(first, 1, 0));
    std::unique_ptr<AcquiredTask> running;
    if (c.taken) running = queue.AcquireTask(0);
    bool ran = false;
    auto second = std::make_shared<FunctionTask>([&] { ran = true; });
    EXPECT_TRUE(queue.RunOrPushTask(second, c.atBack, TaskQueue::kIgnoreLimit));
    EXPECT_FALSE(ran);
    if (running) {
      EXPECT_TRUE(running->Execute());
    }
    std::vector<std::shared_ptr<Task>> order;
    // Plays the worker until a take brings nothing; the hold keeps each finish from shutting the
    // queue down.
    for (auto record = queue.AcquireTask(0); record->WasTaken(); record = queue.AcquireTask(0)) {
      order.push_back(record->GetTask());
      EXPECT_TRUE(record->Execute());
    }
    EXPECT_TRUE(ran);
    // A task taken earlier is no longer in the queue, so `order` then holds just the second.
    const std::vector<std::shared_ptr<Task>> expected =
        c.taken ? std::vector<std::shared_ptr<Task>>{second}
        : c.atBack == 0 ? std::vector<std::shared_ptr<Task>>{second, first}
                        : std::vector<std::shared_ptr<Task>>{first, second};
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(queue.FinishHold());
  }
}

// Tasks pushed while the caller runs one wait for it, as behind a worker's
// task: no worker takes them before it has finished.
TEST(TaskQueueTest, RunOrPushKeepsTheQueueOrderWithTasksPushedMeanwhile) {
  TaskQueue queue;
  queue.AddHold();
  auto overloads = std::make_shared<OverloadLog>();
  auto registration = queue.AddOverloadedListener(overloads);
  auto later = NewTask();
  // Runs inside RunOrPushTask with the queue's lock free, so the calls below may use the queue,
  // but the deque is held back from takers.
  auto inlineTask = std::make_shared<FunctionTask>([&] {
    EXPECT_TRUE(queue.PushTask(later, 1, 0));
    EXPECT_FALSE(queue.AcquireTask(0)->WasTaken());  // a worker looking now finds nothing
    EXPECT_TRUE(queue.RunOrPushTask(NewTask(), 1, 0));  // busy: queued behind `later`
  });
  ASSERT_TRUE(queue.RunOrPushTask(inlineTask, 0, 0));
  // Two tasks were queued during the run. The pushes report 1 and 2, and the finish reports the
  // remaining 2 once more.
  EXPECT_EQ(queue.GetQueuedCount(), 2u);
  // No worker waited: the finished run asks for one for what it left queued.
  EXPECT_EQ(overloads->Take(), (std::vector<std::uint64_t>{1, 2, 2}));
  auto next = queue.AcquireTask(0);
  EXPECT_EQ(next->GetTask(), later);
  EXPECT_TRUE(next->Execute());
  EXPECT_TRUE(queue.AcquireTask(0)->Execute());

  // The same with a worker already waiting: it takes the task pushed during
  // the run only after the run.
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](const char* event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  };
  std::thread worker([&] { EXPECT_TRUE(queue.AcquireTask(TaskQueue::kWaitForever)->Execute()); });
  // With the worker already blocked, the push inside the run would find a taker if the deque were
  // not held.
  ASSERT_TRUE(Testing::Eventually([&] { return queue.GetWaitingCount() == 1; }));
  ASSERT_TRUE(queue.RunOrPushTask(std::make_shared<FunctionTask>([&] {
                                    EXPECT_TRUE(queue.PushTask(
                                        std::make_shared<FunctionTask>([&] { record("pushed meanwhile"); }), 1, 0));
                                    // Time for a worker that wrongly took it.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                    record("run by the caller");
                                  }),
                                  0, 0));
  // After the join nobody else writes events, so they can be read without the mutex.
  worker.join();
  EXPECT_EQ(events, (std::vector<std::string>{"run by the caller", "pushed meanwhile"}));
  EXPECT_FALSE(queue.FinishHold());
}

TEST(TaskQueueTest, RunOrPushOnAStoppedQueueRunsNothing) {
  struct Case {
    const char* name;
    std::function<void(TaskQueue&)> stop;
  };
  const Case cases[] = {
      {"terminated", [](TaskQueue& queue) { queue.Terminate(MakeError(0x4000F)); }},
      {"shut down by itself", [](TaskQueue& queue) { EXPECT_FALSE(queue.FinishHold()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskQueue queue;
    queue.AddHold();
    c.stop(queue);
    bool ran = false;
    auto task = std::make_shared<FunctionTask>([&] { ran = true; });
    EXPECT_FALSE(queue.RunOrPushTask(task, 0, TaskQueue::kIgnoreLimit));
    EXPECT_FALSE(ran);
    // Only the test's own pointer is left, so the refusal kept no copy.
    EXPECT_EQ(task.use_count(), 1) << "refused task still held";
  }
}

// A task run by the caller is cancelled as a worker's: skipped when it was
// cancelled before, told when the queue is terminated while it runs; a
// failure terminates the queue. The queue runs as before once it is back.
TEST(TaskQueueTest, RunOrPushCancelsAndFailsAsAWorkersTask) {
  {
    TaskQueue queue;
    queue.AddHold();
    bool ran = false;
    auto cancelled = std::make_shared<FunctionTask>([&] { ran = true; });
    cancelled->Cancel();
    EXPECT_TRUE(queue.RunOrPushTask(cancelled, 0, 0));
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.GetQueuedCount(), 0u);
    // Runs on the caller again, which shows that the skipped task was finished and left the queue
    // idle.
    EXPECT_TRUE(queue.RunOrPushTask(std::make_shared<FunctionTask>([&] { ran = true; }), 0, 0));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(queue.FinishHold());
  }
  // The first ending terminates the queue from within the running task, the second lets its
  // exception do it.
  const std::function<void(TaskQueue&)> ends[] = {
      [](TaskQueue& queue) { queue.Terminate(MakeError(0x4000F)); },
      [](TaskQueue&) { throw Common::Error(0x4000F, ERROR_LOCATION_AT("test", 2)); },
  };
  for (const auto& end : ends) {
    TaskQueue queue;
    queue.AddHold();
    auto task = std::make_shared<FunctionTask>([&] {
      // Left queued, to be dropped by the termination.
      EXPECT_TRUE(queue.PushTask(NewTask(), 1, 0));
      end(queue);
    });
    // True although the task failed or was cut short: the result tells that it ran.
    EXPECT_TRUE(queue.RunOrPushTask(task, 0, 0));
    // A throwing task is cancelled as well, because it is still on the active list when its
    // failure terminates the queue.
    EXPECT_EQ(task->cancels.load(), 1);
    EXPECT_TRUE(queue.GetTerminationError().IsFailure());
    EXPECT_EQ(queue.GetQueuedCount(), 0u);
    queue.Restart();
    // The termination voided the earlier hold, so the new run needs its own.
    queue.AddHold();
    EXPECT_TRUE(queue.PushTask(NewTask(), 1, 0));
    EXPECT_TRUE(queue.AcquireTask(0)->Execute());  // the workers take again
    EXPECT_FALSE(queue.FinishHold());
  }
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
  // 2 went to the front of 1, 3 was refused at two entries, and 4 passed the limit at the back.
  EXPECT_EQ(taken, (std::vector<int>{2, 1, 4}));
}

TEST(AsyncDequeTest, TerminateReleasesABlockedProducerAndKeepsTheFirstError) {
  Deque deque(1);
  deque.Push(1, 0);
  std::atomic<int> result{-1};
  // One entry fills the deque, so this push blocks until it is released.
  std::thread producer([&] { result = deque.Push(2, 0) ? 1 : 0; });
  while (true) {  // until the producer waits for room
    Deque::Lock lock(deque.GetLock());
    if (deque.ReductionWaitersLocked() == 1) break;
  }
  EXPECT_TRUE(deque.Terminate(MakeError(7)));
  producer.join();
  // The blocked push ends as refused rather than storing its value.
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
  // Wakes the consumer, whose endless take then returns false.
  std::uint32_t state = deque.Drain();
  consumer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(state, SV_NO_MORE_DATA | SV_SHUTDOWN);
  try {
    // After a drain a push is an assertion error; after Terminate alone it just returns false.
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
  // Waits up to 20 milliseconds, and running out of time gives the same false as polling.
  EXPECT_FALSE(deque.Take(20, [](int&&) {}));
}

}  // namespace
}  // namespace AppBackup::Concurrency

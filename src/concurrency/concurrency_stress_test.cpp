// Many producers, workers and cancellers at once; run under ThreadSanitizer
// too (-DVELTORA_TSAN=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "concurrency/canceller.h"
#include "concurrency/event_loop.h"
#include "concurrency/task_queue.h"
#include "concurrency/task_workflow.h"

namespace AppBackup::Concurrency {
namespace {

// Counts its executions and notes whether Cancel was ever called, even if that came too late to
// matter. The counters are atomic because workers and producers touch them concurrently. The
// workflow pointer is not owned and must be valid whenever the task runs.
class CountedTask : public Task {
 public:
  explicit CountedTask(SimpleTaskWorkflow* workflow, bool spawn) : workflow_(workflow), spawn_(spawn) {}
  void Cancel() override {
    cancelled.store(true);
    Task::Cancel();
  }
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled{false};
  // Set before the task is pushed and not changed afterwards, so the worker can read it without a
  // lock.
  std::shared_ptr<CountedTask> child;

 protected:
  bool DoExecute() override {
    runs.fetch_add(1);
    // Some tasks push follow-up work from the worker, as the in-task
    // scheduler does.
    if (spawn_ && child) workflow_->ForcePushTask(child, 0);
    return true;
  }

 private:
  SimpleTaskWorkflow* workflow_;
  bool spawn_;
};

// Keeps each task alive after the workflow has let go of it, together with the push's answer, so
// that both can be compared at the end.
struct Pushed {
  std::shared_ptr<CountedTask> task;
  bool accepted;
};

// The seed fixes which tasks a producer makes, how it pushes them and which it cancels; only the
// interleaving of the threads differs between runs. About one task in ten gets a child.
std::vector<Pushed> Produce(SimpleTaskWorkflow& workflow, int count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Pushed> pushed;
  for (int i = 0; i < count; ++i) {
    const bool spawn = random() % 10 == 0;
    auto task = std::make_shared<CountedTask>(&workflow, spawn);
    if (spawn) task->child = std::make_shared<CountedTask>(&workflow, false);
    const int position = static_cast<int>(random() % 2);
    bool accepted = false;
    switch (random() % 3) {
      case 0: accepted = workflow.PushTask(task, position); break;
      case 1: accepted = workflow.TryPushTask(task, position); break;
      default: accepted = workflow.ForcePushTask(task, position); break;
    }
    pushed.push_back({task, accepted});
    // Cancelling after the push lets the call race with the workers: the task may be waiting,
    // running, finished or never accepted.
    if (random() % 7 == 0) task->Cancel();
  }
  return pushed;
}

TEST(ConcurrencyStressTest, ProducersWorkersAndCancellationsThenStop) {
  SimpleTaskWorkflowSettings settings;
  settings.WorkersCount = Core::Optional<std::uint64_t>(4);
  settings.RetireIdleWorkers = true;
  settings.IdleWaitMilliseconds = 2;
  settings.UnlimitedQueue = false;
  // Small against the 8 * 300 = 2400 direct pushes, so that producers can run into the limit.
  settings.QueueLimit = 20;
  SimpleTaskWorkflow workflow(settings);
  workflow.Start();
  std::vector<std::vector<Pushed>> results(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    // Each producer writes only its own element, and the vector is sized beforehand, so no lock is
    // needed. The results are read after the joins.
    producers.emplace_back([&, p] { results[p] = Produce(workflow, 300, 1234u + p); });
  }
  for (auto& producer : producers) producer.join();
  workflow.Stop();
  EXPECT_TRUE(workflow.GetTerminationError().IsSuccess());
  EXPECT_EQ(workflow.GetWorkerCount(), 0u);
  for (const auto& list : results) {
    for (const Pushed& pushed : list) {
      EXPECT_LE(pushed.task->runs.load(), 1);
      // An accepted task must have run exactly once by the end of Stop, unless it was cancelled.
      // For a cancelled one only the upper bound above holds, since the cancellation may have come
      // before or after its run.
      if (pushed.accepted && !pushed.task->cancelled.load()) {
        EXPECT_EQ(pushed.task->runs.load(), 1);
      }
      if (!pushed.accepted) {
        EXPECT_EQ(pushed.task->runs.load(), 0);
      }
      // A parent that ran has force-pushed its child from a worker, possibly while Stop was
      // already under way, and that child must not be lost. A parent that never ran has pushed
      // nothing.
      if (pushed.task->child && pushed.task->runs.load() == 1) {
        EXPECT_EQ(pushed.task->child->runs.load(), 1);
      }
    }
  }
}

class TerminationCount : public TaskQueueTerminationCallback {
 public:
  void OnTaskQueueTerminated(const Common::Error&) override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

TEST(ConcurrencyStressTest, TerminateWhileProducersPush) {
  for (int round = 0; round < 5; ++round) {
    SimpleTaskWorkflowSettings settings;
    settings.WorkersCount = Core::Optional<std::uint64_t>(3);
    settings.UnlimitedQueue = false;
    settings.QueueLimit = 5;
    auto listener = std::make_shared<TerminationCount>();
    std::vector<std::vector<Pushed>> results(6);
    {
      SimpleTaskWorkflow workflow(settings);
      auto registration = workflow.AddTerminationListener(listener);
      workflow.Start();
      std::vector<std::thread> producers;
      for (int p = 0; p < 6; ++p) {
        // Seeds run from 0 to 5 in round 0 and from 99 to 104 in round 1, so no two producers in
        // the test share one.
        producers.emplace_back([&, p] { results[p] = Produce(workflow, 200, 99u * round + p); });
      }
      // Gives the producers a moment to get going, so that termination is likely to hit them in
      // the middle of pushing. The checks hold wherever it lands.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      workflow.Terminate(Common::Error(kErrorCanceled, ERROR_LOCATION));
      for (auto& producer : producers) producer.join();  // none stays blocked
      EXPECT_EQ(workflow.GetTerminationError().GetCode(), kErrorCanceled);
    }
    EXPECT_EQ(listener->calls.load(), 1);
    for (const auto& list : results) {
      for (const Pushed& pushed : list) {
        EXPECT_LE(pushed.task->runs.load(), 1);
        // Termination may drop accepted tasks unrun, so unlike after Stop, acceptance promises no
        // run here. A refused task must still never run.
        if (!pushed.accepted) {
          EXPECT_EQ(pushed.task->runs.load(), 0);
        }
      }
    }
  }
}

TEST(ConcurrencyStressTest, TimedConsumersAndADrain) {
  AsyncDeque<int> deque(8);
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        // A failed take need not mean the end, as the deque may just be empty for the moment. The
        // consumer therefore leaves only when the deque is also stopping, and otherwise tries
        // again.
        if (deque.Take(1, [&](int&& value) { taken.fetch_add(value); })) continue;
        AsyncDeque<int>::Lock lock(deque.GetLock());
        if (deque.IsStoppingLocked()) return;  // drained and shut down
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      // Alternates the push flag to mix both ways of inserting. Every value is 1, so the sum
      // counts the elements whatever their order: 4 * 500 = 2000.
      for (int i = 0; i < 500; ++i) deque.Push(1, i % 2 ? AsyncDeque<int>::kPushFront : 0);
    });
  }
  for (auto& producer : producers) producer.join();
  // Called after the producers are joined, so no push can follow it. Without it the consumers
  // would loop forever and the joins below would hang.
  deque.Drain();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 2000);
}

class CancelCount : public CancelCallback {
 public:
  void OnCancel() override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

TEST(ConcurrencyStressTest, CancellerAndEventLoopFromManyThreads) {
  auto canceller = CreateStandardCanceller();
  std::vector<std::shared_ptr<CancelCount>> callbacks;
  for (int i = 0; i < 64; ++i) callbacks.push_back(std::make_shared<CancelCount>());
  std::atomic<int> posted{0};
  std::atomic<int> ran{0};
  {
    Http::EventLoop loop;
    std::vector<std::thread> threads;
    // Kept until every thread is done: a registration dropped before the
    // cancellation reaches it is rightly not told.
    std::vector<std::vector<CallbackRegistrationPtr>> registrations(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          // t * 8 + i gives each of the 64 callbacks to exactly one registration; thread 3 with i
          // = 4 registers number 28 and then cancels. Registrations on the other threads fall
          // before, during or after that moment.
          registrations[t].push_back(canceller->RegisterCancelCallback(callbacks[t * 8 + i]));
          if (t == 3 && i == 4) canceller->Cancel();
          loop.Post([&] { ran.fetch_add(1); });
          posted.fetch_add(1);
        }
        while (!canceller->IsCancelled()) std::this_thread::yield();
      });
    }
    for (auto& thread : threads) thread.join();
    std::atomic<bool> last{false};
    // Posted after the joins, so all 64 counting jobs have been handed to the loop before this
    // marker.
    loop.Post([&] { last = true; });
    while (!last.load()) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), posted.load());
  // At least once, not exactly once: the canceller latches the signal first and copies the
  // listener list in a second locked step. A callback registered between the two is told inside
  // its registration and again by the delivery.
  for (const auto& callback : callbacks) EXPECT_GE(callback->calls.load(), 1);
}

}  // namespace
}  // namespace AppBackup::Concurrency

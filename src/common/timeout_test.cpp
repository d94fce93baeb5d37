/*
 * Runs Timeout and TimeoutMonitor against the real clock: each test arms time-outs with chosen
 * delays and then checks which callbacks ran, in what order, on which thread, or what destruction
 * waited for. Record is the common callback; its context is an Entry, which leads to the Journal
 * and the label to add. Journals and entries are declared before the time-outs that point to them,
 * so the time-outs are destroyed first and no callback meets a dead context.
 */
#include "common/timeout.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/event.h"
#include "common/common_test_util.h"
#include "common/thread.h"

namespace Common {
namespace {

using Testing::NowMs;

// Records which callbacks ran, in order, and on which thread.
struct Journal {
  std::mutex mutex;
  std::vector<int> labels;
  std::vector<ThreadId> threads;
  Event any{false, false};

  void Add(int label) {
    {
      // Both vectors grow under one lock, so the same index in each belongs to the same callback.
      std::lock_guard<std::mutex> lock(mutex);
      labels.push_back(label);
      threads.push_back(GetCurrentThreadId());
    }
    any.Set();
  }
  std::vector<int> Labels() {
    std::lock_guard<std::mutex> lock(mutex);
    return labels;
  }
  // Waits (bounded) until `count` callbacks have run.
  bool WaitFor(std::size_t count) {
    // At most 1000 rounds of Wait(10). The count is read afresh in each round, so callbacks that
    // ran before the call, or several behind one signal, are still seen.
    for (int i = 0; i < 1000; ++i) {
      if (Labels().size() >= count) return true;
      any.Wait(10);
    }
    return false;
  }
};

struct Entry {
  Journal* journal;
  int label;
};

int Record(void* context) {
  auto* entry = static_cast<Entry*>(context);
  entry->journal->Add(entry->label);
  return 0;
}

TEST(TimeoutTest, FiresOnceAfterItsDelay) {
  Journal journal;
  Entry entry{&journal, 100};
  const std::int64_t start = NowMs();
  Timeout timeout(Record, &entry, 100, false);
  ASSERT_TRUE(journal.WaitFor(1));
  // The start was read before arming, so the measured span contains the whole 100 ms delay.
  EXPECT_GE(NowMs() - start, 100);
  SleepMilliseconds(150);
  EXPECT_EQ(journal.Labels().size(), 1u);
}

TEST(TimeoutTest, FiresInDeadlineOrderFromOneMonitorThread) {
  Journal journal;
  Entry e300{&journal, 300}, e100{&journal, 100}, e200{&journal, 200}, cancelled{&journal, 150};
  // Armed as 300, 100, 150, 200: the list has to accept both a new head and entries in the middle
  // to fire as 100, 200, 300.
  Timeout t300(Record, &e300, 300, false);
  Timeout t100(Record, &e100, 100, false);
  Timeout t150(Record, &cancelled, 150, false);
  Timeout t200(Record, &e200, 200, false);
  t150.Stop();
  ASSERT_TRUE(journal.WaitFor(3));
  SleepMilliseconds(50);
  EXPECT_EQ(journal.Labels(), (std::vector<int>{100, 200, 300}));
  // From here on Labels() must not be called: it locks the same mutex, which is not recursive.
  std::lock_guard<std::mutex> lock(journal.mutex);
  EXPECT_TRUE(pthread_equal(journal.threads[0], journal.threads[1]));
  EXPECT_TRUE(pthread_equal(journal.threads[1], journal.threads[2]));
  EXPECT_FALSE(pthread_equal(journal.threads[0], GetCurrentThreadId()));
}

TEST(TimeoutTest, StoppedTimeoutNeverFires) {
  Journal journal;
  Entry entry{&journal, 1};
  {
    Timeout timeout(Record, &entry, 100, false);
    timeout.Stop();
    timeout.Stop();  // harmless
  }
  // Shares the entry of the stopped time-out, so a late firing of that one would raise the count
  // to 2; the 200 ms pause passes both deadlines.
  Timeout control(Record, &entry, 50, false);
  SleepMilliseconds(200);
  // Only the one that was never stopped ran.
  EXPECT_EQ(journal.Labels().size(), 1u);
}

TEST(TimeoutTest, ShorterNewHeadWakesTheMonitor) {
  Journal journal;
  Entry slow{&journal, 2}, fast{&journal, 1};
  Timeout later(Record, &slow, 5000, false);
  SleepMilliseconds(20);  // the monitor sleeps towards the 5 s deadline
  Timeout sooner(Record, &fast, 50, false);
  ASSERT_TRUE(journal.WaitFor(1));
  EXPECT_EQ(journal.Labels(), std::vector<int>{1});
}

struct SlowCallback {
  Event started{true, false};
  std::atomic<bool> finished{false};
};

int RunSlowly(void* context) {
  auto* state = static_cast<SlowCallback*>(context);
  state->started.Set();
  SleepMilliseconds(150);
  state->finished = true;
  return 0;
}

TEST(TimeoutTest, DestroyingWaitsForARunningCallback) {
  for (bool asynchronous : {false, true}) {
    SlowCallback state;
    {
      Timeout timeout(RunSlowly, &state, 10, asynchronous);
      // Without this wait the destructor could stop the time-out before it fires, and there would
      // be no running callback to wait for.
      ASSERT_TRUE(state.started.Wait(5000));
    }
    EXPECT_TRUE(state.finished.load()) << "asynchronous " << asynchronous;
  }
}

struct SelfDestroying {
  std::unique_ptr<Timeout> timeout;
  Event stored{true, false};  // `timeout` holds the time-out
  Event done{true, false};
};

int DestroyOwnTimeout(void* context) {
  auto* state = static_cast<SelfDestroying*>(context);
  // The 10 ms delay may pass before make_unique's result is assigned; resetting earlier would find
  // an empty pointer and destroy nothing.
  state->stored.Wait();
  state->timeout.reset();  // must not wait for itself
  state->done.Set();
  return 0;
}

TEST(TimeoutTest, CallbackMayDestroyItsOwnTimeout) {
  for (bool asynchronous : {false, true}) {
    SelfDestroying state;
    state.timeout = std::make_unique<Timeout>(DestroyOwnTimeout, &state, 10, asynchronous);
    state.stored.Set();
    EXPECT_TRUE(state.done.Wait(5000)) << "asynchronous " << asynchronous;
  }
  SleepMilliseconds(20);  // let the last pool thread finish its clean-up
}

TEST(TimeoutTest, AsynchronousCallbacksRunOffTheMonitorThread) {
  Journal journal;
  Entry sync{&journal, 1}, async{&journal, 2};
  Timeout first(Record, &sync, 10, false);
  // Waiting before the second is armed fixes the indexes: 0 is the synchronous callback, 1 the
  // asynchronous one.
  ASSERT_TRUE(journal.WaitFor(1));
  Timeout second(Record, &async, 10, true);
  ASSERT_TRUE(journal.WaitFor(2));
  std::lock_guard<std::mutex> lock(journal.mutex);
  EXPECT_FALSE(pthread_equal(journal.threads[0], journal.threads[1]));
}

TEST(TimeoutTest, MonitorEndsWithTheLastTimeoutAndRestarts) {
  Journal journal;
  Entry entry{&journal, 1};
  std::weak_ptr<TimeoutMonitor> first;
  {
    Timeout timeout(Record, &entry, 10000, false);
    // Kept as a weak pointer so that the test itself does not hold the monitor alive beyond this
    // statement.
    first = TimeoutMonitor::Instance();
    EXPECT_FALSE(first.expired());
  }
  EXPECT_TRUE(first.expired());
  Timeout again(Record, &entry, 10, false);
  EXPECT_TRUE(journal.WaitFor(1));
  EXPECT_NE(TimeoutMonitor::Instance(), first.lock());
}

}  // namespace
}  // namespace Common

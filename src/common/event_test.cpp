#include "common/event.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/common_test_util.h"
#include "common/thread.h"

namespace Common {
namespace {

using Testing::NowMs;

// Threads that each wait once on a shared event and record the order in which
// they were released.
class Waiters {
 public:
  explicit Waiters(Event& event) : event_(event) {}
  ~Waiters() {
    for (auto& thread : threads_) thread->Wait();
  }

  // Starts `count` waiters, one after another, giving each time to block.
  void Run(int count) {
    slots_.reserve(count);
    for (int i = 0; i < count; ++i) {
      slots_.push_back({this, i});
      threads_.push_back(std::make_unique<Thread>(Entry, &slots_.back()));
      SleepMilliseconds(50);  // arrival order = start order
    }
  }
  int Released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(order_.size());
  }
  std::vector<int> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  // Waits (bounded) until `count` waiters were released, then a little longer
  // so that a wrongly woken extra waiter shows up.
  int SettleAt(int count) {
    for (int i = 0; i < 500 && Released() < count; ++i) SleepMilliseconds(10);
    SleepMilliseconds(50);
    return Released();
  }

 private:
  struct Slot {
    Waiters* owner;
    int index;
  };
  static std::int32_t Entry(void* argument) {
    auto* slot = static_cast<Slot*>(argument);
    const bool result = slot->owner->event_.Wait();
    std::lock_guard<std::mutex> lock(slot->owner->mutex_);
    slot->owner->order_.push_back(result ? slot->index : -1);
    return 0;
  }

  Event& event_;
  std::mutex mutex_;
  std::vector<int> order_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Thread>> threads_;
};

TEST(EventTest, AutomaticResetSetBeforeWaitIsNotLost) {
  Event event(false, false);
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  event.Set();  // already signalled: no second signal
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, InitiallySignalled) {
  Event automatic(false, true);
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
  Event manual(true, true);
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
}

TEST(EventTest, AutomaticResetReleasesOneWaiterPerSetInArrivalOrder) {
  Event event(false, false);
  {
    Waiters waiters(event);
    waiters.Run(3);
    event.Set();
    EXPECT_EQ(waiters.SettleAt(1), 1);
    EXPECT_FALSE(event.Wait(0));  // consumed by the waiter
    event.Set();
    EXPECT_EQ(waiters.SettleAt(2), 2);
    event.Set();
    EXPECT_EQ(waiters.SettleAt(3), 3);
    EXPECT_EQ(waiters.Order(), (std::vector<int>{0, 1, 2}));
  }
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, ManualResetReleasesEveryWaiterAndStaysSignalled) {
  Event event(true, false);
  {
    Waiters waiters(event);
    waiters.Run(3);
    event.Set();
    EXPECT_EQ(waiters.SettleAt(3), 3);
    for (int index : waiters.Order()) EXPECT_GE(index, 0);
  }
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(10));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, TimedWaitExpiresAndALaterSetIsKept) {
  Event event(false, false);
  const std::int64_t start = NowMs();
  EXPECT_FALSE(event.Wait(100));
  EXPECT_GE(NowMs() - start, 100);
  event.Set();  // the timed-out waiter does not take it
  EXPECT_TRUE(event.Wait(0));
}

std::int32_t SetLater(void* argument) {
  SleepMilliseconds(30);
  static_cast<Event*>(argument)->Set();
  return 0;
}

TEST(EventTest, TimedWaitReturnsWhenSet) {
  Event event(false, false);
  Thread setter(SetLater, &event);
  EXPECT_TRUE(event.Wait(10000));
  setter.Wait();
  EXPECT_FALSE(event.Wait(0));
}

// Producer and consumer hand over many signals; every Set that finds the event
// unsignalled is matched by exactly one successful Wait.
struct PingPong {
  Event ping{false, false};
  Event pong{false, false};
  int rounds = 2000;
  int received = 0;
};

std::int32_t Ponger(void* argument) {
  auto* state = static_cast<PingPong*>(argument);
  for (int i = 0; i < state->rounds; ++i) {
    if (!state->ping.Wait()) return 1;
    ++state->received;
    state->pong.Set();
  }
  return 0;
}

TEST(EventTest, HandOverUnderContention) {
  PingPong state;
  Thread ponger(Ponger, &state);
  for (int i = 0; i < state.rounds; ++i) {
    state.ping.Set();
    ASSERT_TRUE(state.pong.Wait(10000));
  }
  ponger.Wait();
  EXPECT_EQ(ponger.GetExitCode(), 0);
  EXPECT_EQ(state.received, state.rounds);
}

}  // namespace
}  // namespace Common

/*
 * Tests the event loop on its real thread, and the scheduler alone under a clock that the test
 * moves by hand. With a real loop, timers are built, started and destroyed inside posted closures,
 * because the scheduler takes no lock. Promises tell the test thread when something has fired, and
 * RunOn also serves as a barrier behind everything posted earlier.
 */
#include "concurrency/event_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/tasks_test_util.h"
#include "concurrency/trace_capture_test_util.h"

namespace Http {
namespace {

using ArchiveServer::Timer;
using namespace std::chrono_literals;

// Runs `work` on the loop thread and waits for it.
template <typename F>
void RunOn(EventLoop& loop, F work) {
  // Waiting here is what lets the closure capture locals by reference. Do not call this on the
  // loop thread, which would wait for itself, nor with work that throws, since the promise would
  // then never be set.
  std::promise<void> done;
  loop.Post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Locked because the loop thread adds entries while the test thread reads them; Entries hands out
// a copy.
class Log {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(EventLoopTest, ClosuresRunInPostingOrderAndZeroDelayTimersAfterThem) {
  EventLoop loop;
  Log log;
  AppBackup::Testing::Gate gate;
  std::unique_ptr<Timer> timer;
  std::promise<void> fired;
  // Holds the loop inside this closure until the next two are queued. "b" is therefore already
  // waiting when "a" starts the timer, and timers fire only once the queue is drained.
  loop.Post([&] { gate.Wait(); });
  gate.WaitEntered();
  loop.Post([&] {
    log.Add("a");
    timer = std::make_unique<Timer>(
        loop.GetScheduler(),
        [&](auto) {
          log.Add("timer");
          fired.set_value();
        },
        0ns);
    timer->Start();
  });
  loop.Post([&] { log.Add("b"); });
  gate.Open();
  fired.get_future().wait();
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"a", "b", "timer"}));
  RunOn(loop, [&] { timer.reset(); });
}

TEST(EventLoopTest, TimerReArmedInItsCallbackFiresOncePerArming) {
  EventLoop loop;
  std::vector<ArchiveServer::GenericEventScheduler::TimePoint> deadlines;
  std::unique_ptr<Timer> timer;
  std::promise<void> done;
  const auto duration = 2ms;
  RunOn(loop, [&] {
    timer = std::make_unique<Timer>(
        loop.GetScheduler(),
        [&](ArchiveServer::GenericEventScheduler::TimePoint deadline) {
          deadlines.push_back(deadline);
          // The first and second firings re-arm and the third ends the test. Each new deadline is
          // the current time plus 2 ms, taken after the previous deadline has passed, so
          // neighbouring deadlines lie at least 2 ms apart.
          if (deadlines.size() < 3) {
            timer->Start();
          } else {
            done.set_value();
          }
        },
        duration);
    timer->Start();
  });
  done.get_future().wait();
  // Queued behind the callback that set the promise, so the checks run after it has returned and
  // on the thread that owns the data.
  RunOn(loop, [&] {
    ASSERT_EQ(deadlines.size(), 3u);
    EXPECT_GE(deadlines[1] - deadlines[0], duration);
    EXPECT_GE(deadlines[2] - deadlines[1], duration);
    EXPECT_FALSE(timer->IsArmed());
    timer.reset();
  });
}

TEST(EventLoopTest, ReArmingMovesTheDeadlineAndDestroyingDisarms) {
  EventLoop loop;
  int movedFired = 0;
  int destroyedFired = 0;
  std::unique_ptr<Timer> moved;
  std::unique_ptr<Timer> destroyed;
  std::promise<void> fired;
  RunOn(loop, [&] {
    moved = std::make_unique<Timer>(
        loop.GetScheduler(),
        [&](auto) {
          // The promise is set on the first firing only, so a second one shows up as a wrong count
          // and not as an exception inside the callback.
          if (++movedFired == 1) fired.set_value();
        },
        5ms);
    destroyed = std::make_unique<Timer>(
        loop.GetScheduler(), [&](auto) { ++destroyedFired; }, 1ms);
    // The scheduler holds one entry per timer, so three starts leave a single deadline, that of
    // the last one.
    moved->Start();
    moved->Start();
    moved->Start();
    destroyed->Start();
    destroyed.reset();
  });
  fired.get_future().wait();
  // A later timer proves the loop has gone past any second firing.
  std::promise<void> later;
  std::unique_ptr<Timer> probe;
  RunOn(loop, [&] {
    // At 20 ms, started after the 5 ms timer has fired, it is due later than any deadline the
    // earlier starts could have left behind.
    probe = std::make_unique<Timer>(
        loop.GetScheduler(), [&](auto) { later.set_value(); }, 20ms);
    probe->Start();
  });
  later.get_future().wait();
  RunOn(loop, [&] {
    EXPECT_EQ(movedFired, 1);
    EXPECT_EQ(destroyedFired, 0);
    moved.reset();
    probe.reset();
  });
}

TEST(EventLoopTest, TimersWithOneDeadlineFireInOnePass) {
  ArchiveServer::GenericEventScheduler::TimePoint now{};
  ArchiveServer::GenericEventScheduler scheduler([&] { return now; });
  int fired = 0;
  Timer first(
      scheduler, [&](auto) { ++fired; }, 10ns);
  Timer second(
      scheduler, [&](auto) { ++fired; }, 10ns);
  first.Start();
  second.Start();
  EXPECT_FALSE(scheduler.FireNext(now));
  now += 10ns;
  // Each call fires one timer, so two calls return true and the third ends the loop.
  while (scheduler.FireNext(now)) {
  }
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(scheduler.NextDeadline().has_value());
}

TEST(EventLoopTest, ACallbackMayDestroyItsOwnTimer) {
  ArchiveServer::GenericEventScheduler::TimePoint now{};
  ArchiveServer::GenericEventScheduler scheduler([&] { return now; });
  auto captured = std::make_shared<std::string>("still alive after the timer is gone");
  std::string seen;
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(
      scheduler,
      [&timer, &seen, captured](auto) {
        // The scheduler dropped its entry before the call, so the destructor finds nothing to
        // remove. BasicTimer clears armed_ before it calls back and touches no member afterwards,
        // which is what allows the timer to go away here.
        timer.reset();
        seen = *captured;  // the callback's own captures outlive the timer
      },
      1ns);
  timer->Start();
  now += 1ns;
  EXPECT_TRUE(scheduler.FireNext(now));
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(seen, "still alive after the timer is gone");
  EXPECT_FALSE(scheduler.NextDeadline().has_value());
}

TEST(EventLoopTest, AThrowingClosureIsTracedAndTheLoopGoesOn) {
  // Declared before the loop so that it is still capturing while the loop shuts down.
  AppBackup::Testing::TraceCapture trace;
  EventLoop loop;
  loop.Post([] { throw std::runtime_error("closure failed"); });
  loop.Post([] { Common::ThrowError(Common::Error(0x70007, ERROR_LOCATION)); });
  bool ran = false;
  RunOn(loop, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // Only the Common::Error is traced as an error; the runtime_error goes out as text behind a
  // fixed prefix, hence the substring search below.
  EXPECT_EQ(trace.Errors().size(), 1u);
  bool textTraced = false;
  for (const auto& text : trace.Texts()) textTraced |= text.text.find(u"closure failed") != std::u16string::npos;
  EXPECT_TRUE(textTraced);
}

TEST(EventLoopTest, DestroyingTheLoopReleasesEveryClosure) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  AppBackup::Testing::Gate gate;
  std::thread opener;
  {
    EventLoop loop;
    loop.Post([&] { gate.Wait(); });
    gate.WaitEntered();
    // Each closure holds a copy of the token, so a single leaked node would keep the final use
    // count above 1.
    for (int i = 0; i < 100; ++i) loop.Post([token, &ran] { ++ran; });
    opener = std::thread([&] {
      std::this_thread::sleep_for(5ms);
      gate.Open();
    });
  }
  opener.join();
  EXPECT_LE(ran.load(), 100);
  EXPECT_EQ(token.use_count(), 1);  // run or not, every closure is gone
}

}  // namespace
}  // namespace Http

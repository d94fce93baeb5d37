/*
 * Tests the hand-over on a loop driven by hand, where the test decides whether the closure runs or
 * is dropped, and on a real event loop with its own thread.
 */
#include "download/loop_hand_over.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>

#include "common/error.h"
#include "concurrency/event_loop.h"

namespace ArchiveServer {
namespace {

// A loop that keeps what is posted and runs or drops it on demand.
class ManualLoop {
 public:
  void Post(std::function<void()> closure) {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_ = std::move(closure);
  }
  std::function<void()> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(posted_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::function<void()> posted_;
};

TEST(LoopHandOverTest, TheCallerWakesWhetherTheClosureRunsOrIsDropped) {
  for (const bool run : {true, false}) {
    ManualLoop loop;
    bool worked = false;
    // Starts as the opposite of the expected answer, so a result that is not written shows.
    bool ran = !run;
    std::thread caller([&] { ran = RunOnLoopAndWait(loop, [&] { worked = true; }); });
    std::function<void()> closure;
    // The caller's thread may not have posted yet.
    while (!closure) {
      std::this_thread::yield();
      closure = loop.Take();
    }
    if (run) closure();
    // Must come before the join: even after a run, the caller waits until the closure and its
    // signal are destroyed.
    closure = nullptr;  // the loop lets go of it
    caller.join();
    EXPECT_EQ(ran, run);
    EXPECT_EQ(worked, run);
  }
}

TEST(LoopHandOverTest, RunsTheWorkOnTheLoopThread) {
  Http::EventLoop loop;
  std::thread::id worker;
  EXPECT_TRUE(RunOnLoopAndWait(loop, [&] { worker = std::this_thread::get_id(); }));
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(LoopHandOverTest, AClosureThatThrowsStillWakesItsCaller) {
  Http::EventLoop loop;
  // The exception skips MarkRan, hence false.
  EXPECT_FALSE(RunOnLoopAndWait(loop, [] { throw Common::Error(1, "failed", ERROR_LOCATION); }));
}

}  // namespace
}  // namespace ArchiveServer

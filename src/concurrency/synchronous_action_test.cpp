/*
 * Tests the tracker that runs blocking jobs on a worker pool: the order and thread of the jobs, a
 * job that joins its own tracker, and how a job's outcome reaches its handler. Completions is the
 * handler in each test; it collects results on pool threads and lets the test thread wait for a
 * given number of them.
 */
#include "concurrency/synchronous_action.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/utf8.h"
#include "platform/thread_pool/worker_pool.h"

namespace ArchiveServer::Async {
namespace {

// Records each completion with the thread it came from.
class Completions : public Http::Async::ActionHandler {
 public:
  void OnComplete(Common::Error error) override {
    std::lock_guard<std::mutex> guard(mutex_);
    errors.push_back(std::move(error));
    threads.push_back(gettid());
    changed_.notify_all();
  }
  void WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return errors.size() >= count; });
  }
  // The tests read these without the mutex, so only after JoinAll has shown that no handler call
  // is still running.
  std::vector<Common::Error> errors;
  std::vector<pid_t> threads;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST(SynchronousActionThreadsTest, JobsRunInTurnOnThePoolsThreads) {
  Platform::WorkerPool pool(Platform::WorkerPool::Limits{1});
  auto threads = std::make_shared<SynchronousActionThreads>(pool);
  Completions completions;
  std::vector<int> order;
  for (int job = 0; job < 8; ++job) {
    threads->Run(std::make_unique<FunctionalSynchronousJob>([&order, job] { order.push_back(job); }), completions);
  }
  // Also makes the unlocked reads of `order` below sound: each job's end and this wait go through
  // the tracker's mutex.
  threads->JoinAll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(completions.threads.size(), 8u);
  for (const pid_t thread : completions.threads) EXPECT_EQ(thread, completions.threads[0]);
  EXPECT_NE(completions.threads[0], gettid());
  EXPECT_EQ(threads->GetUnfinishedCount(), 0u);
}

// A job that joins its own tracker (a tracker let go by its last job) waits
// for the tracker's other jobs, even those still queued behind it on a pool
// whose only thread it holds, and not for itself.
TEST(SynchronousActionThreadsTest, AJobJoiningItsTrackerWaitsForTheOthersOnly) {
  Platform::WorkerPool pool(Platform::WorkerPool::Limits{1});
  auto threads = std::make_shared<SynchronousActionThreads>(pool);
  Completions completions;
  std::vector<std::string> steps;
  threads->Run(std::make_unique<FunctionalSynchronousJob>([&] {
                 threads->Run(std::make_unique<FunctionalSynchronousJob>([&] { steps.push_back("queued job"); }),
                              completions);
                 // Two jobs are unfinished here, this one and the one just queued. The wait ends
                 // when the count falls to 1, the caller's own, so "queued job" is recorded before
                 // "joined".
                 threads->JoinAll();
                 steps.push_back("joined");
               }),
               completions);
  completions.WaitFor(2);
  EXPECT_EQ(steps, (std::vector<std::string>{"queued job", "joined"}));
  // WaitFor can return while the outer job is still leaving OnComplete; joining keeps the locals
  // alive until it has finished.
  threads->JoinAll();
}

TEST(SynchronousActionThreadsTest, EveryFailureOfAJobReachesItsHandler) {
  struct Case {
    std::function<void()> work;
    std::uint32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[] {}, 0, ""},
      {[] { Common::ThrowError(Common::Error(0x80008, "The work failed.", ERROR_LOCATION)); }, 0x80008,
       "The work failed."},
      {[] { throw std::runtime_error("not a Common::Error"); }, 1, "not a Common::Error"},
  };
  auto threads = std::make_shared<SynchronousActionThreads>();
  for (const Case& each : cases) {
    Completions completions;
    threads->Run(std::make_unique<FunctionalSynchronousJob>(each.work), completions);
    completions.WaitFor(1);
    // `completions` dies with this iteration, so the handler call must have returned, not merely
    // have recorded its error.
    threads->JoinAll();
    ASSERT_EQ(completions.errors.size(), 1u);
    EXPECT_EQ(completions.errors[0].GetCode(), each.code);
    // Success has code 0 and no text to compare. The runtime_error case arrives as code 1 with its
    // what() text.
    if (each.code != 0) {
      EXPECT_EQ(Common::ConvertToUtf8(completions.errors[0].Describe()), each.text);
    }
  }
}

}  // namespace
}  // namespace ArchiveServer::Async

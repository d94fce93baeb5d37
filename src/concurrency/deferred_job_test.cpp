/*
 * Checks both orders of Cancel and Perform on DeferredJob with fakes that count calls, then runs
 * SynchronousAction on real threads. Outcomes arrive in RecordingHandler, whose promise lets the
 * test thread wait for a completion made on a worker. The last two tests hold a job at a gate and
 * open it from a helper thread after a short delay, so that the wait under test normally begins
 * while the job is still running.
 */
#include "concurrency/deferred_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "concurrency/synchronous_action.h"
#include "concurrency/tasks_test_util.h"

namespace ArchiveServer::Async {
namespace {

class RecordingHandler : public Http::Async::ActionHandler {
 public:
  void OnComplete(Common::Error error) override {
    errors.push_back(error);
    thread = std::this_thread::get_id();
    // Set last, so that a thread waiting on the future sees both fields above already written. A
    // second completion would throw here, because a promise takes one value only.
    done.set_value();
  }
  std::vector<Common::Error> errors;
  std::thread::id thread;
  std::promise<void> done;
};

class CountingJob : public Http::Async::Job {
 public:
  void Cancel() override { ++cancels; }
  int cancels = 0;
};

// Never completes its handler, so any error a test finds there was reported by DeferredJob itself.
class FakeAction : public Action {
 public:
  std::shared_ptr<Http::Async::Job> Perform(Http::Async::ActionHandler&) override {
    ++performed;
    return job;
  }
  std::shared_ptr<CountingJob> job = std::make_shared<CountingJob>();
  int performed = 0;
};

TEST(DeferredJobTest, CancelBeforePerformReportsCanceled) {
  auto action = std::make_shared<FakeAction>();
  auto deferred = std::make_shared<DeferredJob>(action);
  RecordingHandler handler;
  deferred->Cancel();
  EXPECT_EQ(deferred->Perform(handler), nullptr);
  EXPECT_EQ(action->performed, 0);
  ASSERT_EQ(handler.errors.size(), 1u);
  EXPECT_EQ(handler.errors[0].GetCode(), 1u);
  EXPECT_EQ(Common::ConvertToUtf8(handler.errors[0].Describe()), "Canceled.");
}

TEST(DeferredJobTest, CancelAfterPerformCancelsTheActionsJobOnce) {
  auto action = std::make_shared<FakeAction>();
  auto deferred = std::make_shared<DeferredJob>(action);
  RecordingHandler handler;
  EXPECT_EQ(deferred->Perform(handler), action->job);
  deferred->Cancel();
  // The first Cancel moved the action and the job out, so this one returns early and the count
  // stays at 1.
  deferred->Cancel();
  EXPECT_EQ(action->job->cancels, 1);
  EXPECT_TRUE(handler.errors.empty());  // the action completes its handler itself
}

TEST(SynchronousActionTest, RunsTheJobOnItsOwnThreadAndReportsItsOutcome) {
  auto threads = std::make_shared<SynchronousActionThreads>();
  for (bool fail : {false, true}) {
    RecordingHandler handler;
    auto action = std::make_shared<SynchronousAction>(std::make_unique<FunctionalSynchronousJob>([fail] {
                                                        if (fail)
                                                          Common::ThrowError(Common::Error(0x80008, ERROR_LOCATION));
                                                      }),
                                                      threads);
    auto deferred = std::make_shared<DeferredJob>(action);
    // The action returns no job, so DeferredJob has nothing to pass the following cancellation to,
    // and the work still reports its own outcome: 0 in the first round, 0x80008 in the second.
    EXPECT_EQ(deferred->Perform(handler), nullptr);
    deferred->Cancel();  // too late to stop it
    handler.done.get_future().wait();
    ASSERT_EQ(handler.errors.size(), 1u);
    EXPECT_EQ(handler.errors[0].GetCode(), fail ? 0x80008u : 0u);
    EXPECT_NE(handler.thread, std::this_thread::get_id());
    EXPECT_THROW(action->Perform(handler), Common::Error);  // performed once only
    // The future is ready as soon as set_value is reached, perhaps before the worker has left
    // OnComplete. Joining here keeps the handler alive until the worker is done with it.
    threads->JoinAll();
    EXPECT_EQ(threads->GetUnfinishedCount(), 0u);
  }
}

TEST(SynchronousActionTest, DestroyingTheTrackerWaitsForRunningWork) {
  // These locals stand outside the inner block because the job and the opener still use them while
  // the tracker is being destroyed.
  std::atomic<bool> finished{false};
  AppBackup::Testing::Gate gate;
  RecordingHandler handler;
  std::thread opener;
  {
    auto threads = std::make_shared<SynchronousActionThreads>();
    SynchronousAction action(std::make_unique<FunctionalSynchronousJob>([&] {
                               gate.Wait();
                               finished = true;
                             }),
                             threads);
    action.Perform(handler);
    // From here on the job is known to be running, which makes the count of 1 below certain.
    gate.WaitEntered();
    EXPECT_EQ(threads->GetUnfinishedCount(), 1u);
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      gate.Open();
    });
  }
  EXPECT_TRUE(finished.load());
  opener.join();
}

// A job let go at exit may start more work on the tracker that is joining it
// (a released session hands its task queues to a thread of their own).
TEST(SynchronousActionTest, JoiningAlsoWaitsForWorkStartedMeanwhile) {
  auto threads = std::make_shared<SynchronousActionThreads>();
  std::atomic<bool> followUpFinished{false};
  AppBackup::Testing::Gate gate;
  RecordingHandler first;
  RecordingHandler followUp;
  threads->Run(std::make_unique<FunctionalSynchronousJob>([&] {
                 gate.Wait();
                 threads->Run(std::make_unique<FunctionalSynchronousJob>([&] {
                                // Outlasts the first job, so a JoinAll that waited only for the
                                // work it found at the start would return before the flag is set.
                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                followUpFinished = true;
                              }),
                              followUp);
               }),
               first);
  gate.WaitEntered();
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gate.Open();
  });
  threads->JoinAll();
  EXPECT_TRUE(followUpFinished.load());
  EXPECT_EQ(threads->GetUnfinishedCount(), 0u);
  opener.join();
}

}  // namespace
}  // namespace ArchiveServer::Async

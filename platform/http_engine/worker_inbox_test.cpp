#include "platform/http_engine/worker_inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace {

using HttpEngine::WorkerInbox;

// A worker: a context run on a thread of its own until it runs out of work.
struct Worker {
  boost::asio::io_context context{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      boost::asio::make_work_guard(context)};
  std::unique_ptr<WorkerInbox> inbox = std::make_unique<WorkerInbox>(context);
  std::thread::id id;
  std::thread thread{[this] {
    id = std::this_thread::get_id();
    context.run();
  }};

  // Closes the inbox on the worker's thread and lets the context run out of work.
  void Finish() {
    boost::asio::post(context, [this] { inbox->Close(); });
    guard.reset();
    thread.join();
  }
};

// Calls posted from several threads run once each, on the worker's thread, and
// those of one thread in the order posted, also while the worker drains.
TEST(WorkerInboxTest, CallsRunOnTheWorkerOnceEachInTheOrderEachThreadPosted) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 5000;
  Worker worker;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> elsewhere{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        worker.inbox->Post([&, t, i] {
          if (std::this_thread::get_id() != worker.id) ++elsewhere;
          std::lock_guard<std::mutex> lock(mutex);
          seen[t].push_back(i);
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  // Every call runs while the inbox watches (not only once it is closed).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto ranAll = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t total = 0;
    for (const auto& calls : seen) total += calls.size();
    return total == static_cast<std::size_t>(kThreads) * kCalls;
  };
  while (!ranAll() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(ranAll());
  worker.Finish();
  EXPECT_EQ(elsewhere.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kCalls)) << t;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

// Once closed, the inbox hands what it holds, and what comes later, to the
// context's own queue: nothing is lost, and the context can run out of work.
TEST(WorkerInboxTest, AClosedInboxHandsItsCallsToTheContext) {
  boost::asio::io_context context{1};
  WorkerInbox inbox(context);
  std::vector<int> ran;
  inbox.Post([&] { ran.push_back(1); });
  inbox.Close();  // before the worker has drained: the call goes to the context
  inbox.Post([&] { ran.push_back(2); });
  context.run();  // returns: the watch has ended
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A call that throws loses only itself: the ones after it still run, and the
// worker goes on.
TEST(WorkerInboxTest, ACallThatThrowsDoesNotStopTheOthers) {
  Worker worker;
  std::atomic<int> ran{0};
  boost::asio::post(worker.context, [&] {
    // All three reach one drain: posted from the worker's thread while it runs.
    worker.inbox->Post([&] { ++ran; });
    worker.inbox->Post([]() { throw std::runtime_error("call"); });
    worker.inbox->Post([&] { ++ran; });
  });
  // That drain is over before the inbox closes: a closed inbox hands its
  // calls to the context as they are, and the test's worker does not go on
  // after a throw as the engine's does.
  while (ran < 2) std::this_thread::yield();
  worker.inbox->Post([&] { ++ran; });
  worker.Finish();
  EXPECT_EQ(ran.load(), 3);
}

// Calls hold what cannot be copied, and calls never run are destroyed with
// the inbox.
TEST(WorkerInboxTest, CallsMayHoldWhatCannotBeCopiedAndUnrunOnesGoWithTheInbox) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    boost::asio::io_context context{1};
    WorkerInbox inbox(context);
    inbox.Post([owner = std::make_unique<std::shared_ptr<int>>(std::move(held))] {});
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace

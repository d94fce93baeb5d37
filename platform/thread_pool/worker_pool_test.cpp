#include "platform/thread_pool/worker_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace Platform {
namespace {

// What the jobs of a test saw, under one lock.
class Journal {
 public:
  void Started(int job) {
    std::lock_guard<std::mutex> guard(mutex_);
    order_.push_back(job);
    threads_.insert(gettid());
    ++running_;
    mostRunning_ = std::max(mostRunning_, running_);
    changed_.notify_all();
  }
  void Finished() {
    std::lock_guard<std::mutex> guard(mutex_);
    --running_;
    ++finished_;
    changed_.notify_all();
  }
  // Waits until `condition` holds; false when it still does not after a
  // minute (the pool is stuck).
  template <typename Condition>
  bool WaitFor(Condition condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return condition(*this); });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void WaitReleased() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
  }

  std::vector<int> order_;
  std::set<pid_t> threads_;
  int running_ = 0;
  int mostRunning_ = 0;
  int finished_ = 0;
  bool released_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A job that only says it ran.
std::function<void()> Quick(Journal& journal, int job) {
  return [&journal, job] {
    journal.Started(job);
    journal.Finished();
  };
}

TEST(WorkerPoolTest, RunsEveryJobInOrderWithAtMostTheBoundAtOnce) {
  for (const std::size_t bound : {1u, 3u}) {
    Journal journal;
    constexpr int kJobs = 12;
    {
      WorkerPool pool(WorkerPool::Limits{bound});
      for (int job = 0; job < kJobs; ++job) {
        ASSERT_TRUE(pool.Submit([&journal, job] {
          journal.Started(job);
          journal.WaitReleased();
          journal.Finished();
        }));
      }
      ASSERT_TRUE(journal.WaitFor([&](Journal& seen) { return seen.running_ == static_cast<int>(bound); }));
      EXPECT_EQ(pool.GetThreadCount(), bound);
      journal.Release();
    }  // waits for every job
    EXPECT_EQ(journal.finished_, kJobs) << bound;
    EXPECT_EQ(journal.mostRunning_, static_cast<int>(bound));
    EXPECT_LE(journal.threads_.size(), bound);
    if (bound == 1) {
      std::vector<int> inOrder(kJobs);
      for (int job = 0; job < kJobs; ++job) inOrder[job] = job;
      EXPECT_EQ(journal.order_, inOrder);
    }
  }
}

// Every job but the last waits until the last one has started: with more
// such jobs than the bound, only threads beyond the bound for the waiting ones
// let the queue reach it.
TEST(WorkerPoolTest, JobsWaitingForQueuedJobsDoNotStarveThePool) {
  for (const bool nested : {false, true}) {
    constexpr int kJobs = 6;
    Journal journal;
    WorkerPool pool(WorkerPool::Limits{2});
    for (int job = 0; job < kJobs; ++job) {
      ASSERT_TRUE(pool.Submit([&journal, job, nested] {
        journal.Started(job);
        if (job + 1 < kJobs) {
          WorkerPool::Blocking waiting;
          if (nested) {
            WorkerPool::Blocking inner;  // counts once
          }
          EXPECT_TRUE(journal.WaitFor([](Journal& seen) {
            return std::find(seen.order_.begin(), seen.order_.end(), kJobs - 1) != seen.order_.end();
          })) << job;
        }
        journal.Finished();
      }));
    }
    EXPECT_TRUE(journal.WaitFor([](Journal& seen) { return seen.finished_ == kJobs; }));
  }
}

// A job handed on waits for the rest of the job that handed it on, however
// long, and then runs on its thread, though the bound allowed a thread of its
// own. (A thread that is free and awake anyway may take it earlier; the pool
// here has none.)
TEST(WorkerPoolTest, AJobHandedOnRunsOnTheThreadThatHandedItOnWhenThatJobEnds) {
  Journal journal;
  WorkerPool pool(WorkerPool::Limits{2});
  pid_t handingThread = 0;
  pid_t handedThread = 0;
  bool handingEnded = false;
  ASSERT_TRUE(pool.Submit([&] {
    handingThread = gettid();
    {
      const WorkerPool::HandingOn handingOn;
      EXPECT_TRUE(pool.Submit([&] {
        handedThread = gettid();
        EXPECT_TRUE(handingEnded);
        journal.Finished();
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time enough for another thread to start
    handingEnded = true;
  }));
  ASSERT_TRUE(journal.WaitFor([](Journal& seen) { return seen.finished_ == 1; }));
  EXPECT_EQ(handedThread, handingThread);
}

// Only the first job submitted in the scope is handed on; a wait for the jobs
// handed on, inside a Blocking scope, gives them to other threads even with a
// bound of one.
TEST(WorkerPoolTest, AJobThatHandsOnWorkCanStillWaitForIt) {
  Journal journal;
  WorkerPool pool(WorkerPool::Limits{1});
  ASSERT_TRUE(pool.Submit([&] {
    journal.Started(0);
    {
      const WorkerPool::HandingOn handingOn;
      for (int job = 1; job <= 2; ++job) EXPECT_TRUE(pool.Submit(Quick(journal, job)));
    }
    const WorkerPool::Blocking waiting;
    EXPECT_TRUE(journal.WaitFor([](Journal& seen) { return seen.finished_ == 2; }));
    journal.Finished();
  }));
  EXPECT_TRUE(journal.WaitFor([](Journal& seen) { return seen.finished_ == 3; }));
  EXPECT_EQ(journal.order_, (std::vector<int>{0, 1, 2}));
}

TEST(WorkerPoolTest, ABlockingScopeOutsideAPoolChangesNothing) {
  Journal journal;
  WorkerPool pool(WorkerPool::Limits{1});
  {
    WorkerPool::Blocking waiting;  // the test's own thread
    ASSERT_TRUE(pool.Submit(Quick(journal, 0)));
  }
  EXPECT_TRUE(journal.WaitFor([](Journal& seen) { return seen.finished_ == 1; }));
}

TEST(WorkerPoolTest, DestroyingThePoolRunsJobsQueuedMeanwhile) {
  Journal journal;
  std::thread opener;
  {
    WorkerPool pool(WorkerPool::Limits{1});
    ASSERT_TRUE(pool.Submit([&] {
      journal.Started(0);
      journal.WaitReleased();
      EXPECT_TRUE(pool.Submit(Quick(journal, 1)));
      journal.Finished();
    }));
    ASSERT_TRUE(journal.WaitFor([](Journal& seen) { return seen.running_ == 1; }));
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      journal.Release();
    });
  }
  opener.join();
  EXPECT_EQ(journal.finished_, 2);
  EXPECT_EQ(journal.order_, (std::vector<int>{0, 1}));
}

TEST(WorkerPoolTest, IdleThreadsEnd) {
  Journal journal;
  WorkerPool pool(WorkerPool::Limits{3, std::chrono::milliseconds(1)});
  for (int job = 0; job < 3; ++job) {
    ASSERT_TRUE(pool.Submit(Quick(journal, job)));
  }
  ASSERT_TRUE(journal.WaitFor([](Journal& seen) { return seen.finished_ == 3; }));
  for (int i = 0; i < 60000 && pool.GetThreadCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.GetThreadCount(), 0u);
  // and the pool still works
  ASSERT_TRUE(pool.Submit(Quick(journal, 3)));
  EXPECT_TRUE(journal.WaitFor([](Journal& seen) { return seen.finished_ == 4; }));
}

TEST(WorkerPoolTest, JobsRunWithEverySignalBlocked) {
  sigset_t seen;
  sigemptyset(&seen);
  Journal journal;
  {
    WorkerPool pool(WorkerPool::Limits{1});
    ASSERT_TRUE(pool.Submit([&] {
      pthread_sigmask(SIG_SETMASK, nullptr, &seen);
      journal.Finished();
    }));
  }
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR2})
    EXPECT_EQ(sigismember(&seen, signal), 1) << signal;
}

}  // namespace
}  // namespace Platform

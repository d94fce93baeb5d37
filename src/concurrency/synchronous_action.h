// SynchronousAction turns a blocking piece of work (a SynchronousJob) into an
// action: Perform hands the work to a thread of a worker pool and completes
// the handler from there, with no error or with the work's Common::Error. It
// can be performed once and returns no job, so started work cannot be stopped.
//
// The jobs are kept by a SynchronousActionThreads tracker, which runs them on
// its pool (the process's shared Platform::WorkerPool unless given another) in
// the order they were handed over, and waits for them when it is destroyed
// (or on JoinAll), so no work outlives its owner. Actions made without a
// tracker use the process-wide one, which is never destroyed and waits for
// its jobs at exit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "common/non_copyable.h"
#include "concurrency/deferred_job.h"
#include "platform/thread_pool/worker_pool.h"

namespace ArchiveServer {

class SynchronousJob : public Common::NonCopyable {
 public:
  virtual ~SynchronousJob() = default;
  // Does the work on the calling thread; failure is a thrown Common::Error.
  virtual void Execute() = 0;
};

// A SynchronousJob that runs one callable.
class FunctionalSynchronousJob final : public SynchronousJob {
 public:
  explicit FunctionalSynchronousJob(std::function<void()> run) : run_(std::move(run)) {}
  void Execute() override { run_(); }

 private:
  std::function<void()> run_;
};

namespace Async {

class SynchronousActionThreads {
 public:
  // `pool` outlives the tracker.
  explicit SynchronousActionThreads(Platform::WorkerPool& pool = Platform::WorkerPool::Shared());
  SynchronousActionThreads(const SynchronousActionThreads&) = delete;
  SynchronousActionThreads& operator=(const SynchronousActionThreads&) = delete;
  // Waits for every job not yet finished.
  ~SynchronousActionThreads();

  static std::shared_ptr<SynchronousActionThreads> Default();

  // Queues `job` on the pool, which runs it and then completes `handler`. When
  // the pool cannot take it the job is destroyed and the error thrown.
  void Run(std::unique_ptr<SynchronousJob> job, Http::Async::ActionHandler& handler);
  // Waits until every job handed over so far, and any handed over while it
  // waits, has finished (but for the caller's own, when a job calls it). On a
  // pool thread the wait does not hold up the pool's other jobs.
  void JoinAll();
  // Jobs handed over and not yet finished, queued or running.
  std::size_t GetUnfinishedCount();

 private:
  struct Record;
  struct State;
  static void RunJob(Record& record);

  Platform::WorkerPool& pool_;
  // Shared with the queued jobs, so that a tracker released by one of its own
  // jobs stays valid for that job.
  std::shared_ptr<State> state_;
};

class SynchronousAction : public Action {
 public:
  explicit SynchronousAction(std::unique_ptr<SynchronousJob> job,
                             std::shared_ptr<SynchronousActionThreads> threads = SynchronousActionThreads::Default());

  // Hands the job to the tracker's pool; returns no job. Performing twice is
  // an assertion error.
  std::shared_ptr<Http::Async::Job> Perform(Http::Async::ActionHandler& handler) override;

 private:
  std::unique_ptr<SynchronousJob> job_;
  std::shared_ptr<SynchronousActionThreads> threads_;
};

}  // namespace Async
}  // namespace ArchiveServer

// SynchronousAction turns a blocking piece of work (a SynchronousJob) into an
// action: Perform runs the work on a thread of its own and completes the
// handler from there, with no error or with the work's Common::Error. It can be
// performed once and returns no job, so started work cannot be stopped.
//
// The threads are kept by a SynchronousActionThreads tracker, which joins them
// when it is destroyed (or on JoinAll), so no work outlives its owner. Actions
// made without a tracker use the process-wide one, which is never destroyed
// and joins its threads at exit.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "common/non_copyable.h"
#include "concurrency/deferred_job.h"

namespace ArchiveServer {

class SynchronousJob : public Common::NonCopyable {
 public:
  virtual ~SynchronousJob() = default;
  // Does the work on the calling thread; failure is a thrown Common::Error.
  virtual void Execute() = 0;
};

namespace Async {

class SynchronousActionThreads {
 public:
  SynchronousActionThreads();
  SynchronousActionThreads(const SynchronousActionThreads&) = delete;
  SynchronousActionThreads& operator=(const SynchronousActionThreads&) = delete;
  // Joins every thread still running.
  ~SynchronousActionThreads();

  static std::shared_ptr<SynchronousActionThreads> Default();

  // Runs `job` on a new thread and then completes `handler`. When no thread can
  // be made the job is destroyed and the error thrown.
  void Run(std::unique_ptr<SynchronousJob> job, Http::Async::ActionHandler& handler);
  // Waits until every thread started so far, and any started while it waits,
  // has ended (not the caller's own).
  void JoinAll();
  std::size_t GetThreadCount();

 private:
  struct Record;
  struct State;
  static std::int32_t RunJob(void* record);
  // Joins the threads that have finished their work.
  void Reap();

  // Shared with the running threads, so that a tracker released by one of
  // its own threads stays valid for that thread.
  std::shared_ptr<State> state_;
};

class SynchronousAction : public Action {
 public:
  explicit SynchronousAction(std::unique_ptr<SynchronousJob> job,
                             std::shared_ptr<SynchronousActionThreads> threads = SynchronousActionThreads::Default());

  // Starts the job on its own thread; returns no job. Performing twice is an
  // assertion error.
  std::shared_ptr<Http::Async::Job> Perform(Http::Async::ActionHandler& handler) override;

 private:
  std::unique_ptr<SynchronousJob> job_;
  std::shared_ptr<SynchronousActionThreads> threads_;
};

}  // namespace Async
}  // namespace ArchiveServer

#include "concurrency/synchronous_action.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "common/disposable.h"
#include "common/error.h"
#include "platform/thread_safety.h"

namespace ArchiveServer::Async {

struct SynchronousActionThreads::State {
  Platform::Mutex mutex;
  Platform::CondVar finished;
  std::size_t unfinished GUARDED_BY(mutex) = 0;

  // The tracker whose job the calling thread runs; null outside its jobs.
  static thread_local const State* running;
};

thread_local const SynchronousActionThreads::State* SynchronousActionThreads::State::running = nullptr;

struct SynchronousActionThreads::Record {
  std::shared_ptr<State> state;
  std::unique_ptr<SynchronousJob> job;
  Http::Async::ActionHandler* handler;
};

SynchronousActionThreads::SynchronousActionThreads(Platform::WorkerPool& pool)
    : pool_(pool), state_(std::make_shared<State>()) {}

SynchronousActionThreads::~SynchronousActionThreads() { JoinAll(); }

// The process-wide tracker is never destroyed: work that ends while the
// process exits may still start more work on it (a session let go by its
// last job releases its task queues here). Its jobs are waited for at exit
// instead, before the statics that existed when it was first used go.
std::shared_ptr<SynchronousActionThreads> SynchronousActionThreads::Default() {
  static const auto* const threads = [] {
    auto* made = new std::shared_ptr<SynchronousActionThreads>(std::make_shared<SynchronousActionThreads>());
    std::atexit([] { Default()->JoinAll(); });
    return made;
  }();
  return *threads;
}

void SynchronousActionThreads::Run(std::unique_ptr<SynchronousJob> job, Http::Async::ActionHandler& handler) {
  auto record = std::make_shared<Record>(Record{state_, std::move(job), &handler});
  {
    Platform::MutexLock lock(state_->mutex);
    ++state_->unfinished;
  }
  if (pool_.Submit([record] { RunJob(*record); })) return;
  record->job.reset();
  {
    Platform::MutexLock lock(state_->mutex);
    --state_->unfinished;
    state_->finished.SignalAll();
  }
  Common::ThrowError(Common::Error(0x7, ERROR_LOCATION));
}

void SynchronousActionThreads::RunJob(Record& record) {
  const State* const outer = std::exchange(State::running, record.state.get());
  try {
    record.job->Execute();
    record.handler->OnComplete(Common::NoError);
  } catch (const Common::Error& error) {
    record.handler->OnComplete(error);
  } catch (const std::exception& error) {
    // Outside the jobs' contract; still an answer rather than the end of the process.
    record.handler->OnComplete(Common::Error(1, error.what(), ERROR_LOCATION));
  }
  record.job.reset();
  State::running = outer;
  State& state = *record.state;
  Platform::MutexLock lock(state.mutex);
  --state.unfinished;
  state.finished.SignalAll();
}

void SynchronousActionThreads::JoinAll() {
  // A job that waits here for the tracker's other jobs waits for itself only
  // in that it is still running.
  const std::size_t own = State::running == state_.get() ? 1 : 0;
  const Platform::WorkerPool::Blocking blocking;
  State& state = *state_;
  Platform::MutexLock lock(state.mutex);
  state.finished.Wait(state.mutex, [&state, own]() REQUIRES(state.mutex) { return state.unfinished <= own; });
}

std::size_t SynchronousActionThreads::GetUnfinishedCount() {
  Platform::MutexLock lock(state_->mutex);
  return state_->unfinished;
}

SynchronousAction::SynchronousAction(std::unique_ptr<SynchronousJob> job,
                                     std::shared_ptr<SynchronousActionThreads> threads)
    : job_(std::move(job)), threads_(std::move(threads)) {}

std::shared_ptr<Http::Async::Job> SynchronousAction::Perform(Http::Async::ActionHandler& handler) {
  if (!job_) AppBackup::ThrowAssertionError(ERROR_LOCATION, "job");
  threads_->Run(std::move(job_), handler);
  return nullptr;
}

}  // namespace ArchiveServer::Async

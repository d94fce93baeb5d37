#include "concurrency/synchronous_action.h"

#include <cstdlib>
#include <mutex>

#include "common/disposable.h"
#include "common/thread.h"

namespace ArchiveServer::Async {

struct SynchronousActionThreads::State {
  Common::Mutex mutex;
  std::list<std::shared_ptr<Record>> records GUARDED_BY(mutex);
};

struct SynchronousActionThreads::Record {
  std::shared_ptr<State> state;
  std::unique_ptr<SynchronousJob> job;
  Http::Async::ActionHandler* handler;
  std::unique_ptr<Common::ThreadAccessor> thread;
  bool finished = false;  // under state->mutex
};

SynchronousActionThreads::SynchronousActionThreads() : state_(std::make_shared<State>()) {}

SynchronousActionThreads::~SynchronousActionThreads() { JoinAll(); }

// The process-wide tracker is never destroyed: work that ends while the
// process exits may still start more work on it (a session let go by its
// last job releases its task queues here). Its threads are joined at exit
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
  Reap();
  auto record = std::make_shared<Record>(Record{state_, std::move(job), &handler, nullptr});
  auto argument = std::make_unique<std::shared_ptr<Record>>(record);
  Common::MutexLock lock(state_->mutex);
  // The thread takes this lock before it finishes, so the record is complete
  // by then.
  record->thread =
      Common::CreateThread(&SynchronousActionThreads::RunJob, argument.get(), Common::kThreadPriorityNormal);
  argument.release();  // the thread owns it now
  state_->records.push_back(std::move(record));
}

std::int32_t SynchronousActionThreads::RunJob(void* data) {
  std::unique_ptr<std::shared_ptr<Record>> owner(static_cast<std::shared_ptr<Record>*>(data));
  Record& record = **owner;
  std::int32_t result = 0;
  try {
    record.job->Execute();
    record.handler->OnComplete(Common::NoError);
  } catch (const Common::Error& error) {
    result = 1;
    record.handler->OnComplete(error);
  }
  record.job.reset();
  std::shared_ptr<State> state = record.state;
  Common::MutexLock lock(state->mutex);
  record.finished = true;
  return result;
}

void SynchronousActionThreads::Reap() {
  std::list<std::shared_ptr<Record>> finished;
  {
    Common::MutexLock lock(state_->mutex);
    for (auto it = state_->records.begin(); it != state_->records.end();) {
      auto next = std::next(it);
      if ((*it)->finished) finished.splice(finished.end(), state_->records, it);
      it = next;
    }
  }
  for (const auto& record : finished) record->thread->Wait();
}

void SynchronousActionThreads::JoinAll() {
  const Common::ThreadId self = Common::GetCurrentThreadId();
  // Work may start more work while it is joined; that is joined as well.
  for (;;) {
    std::list<std::shared_ptr<Record>> all;
    {
      Common::MutexLock lock(state_->mutex);
      all.swap(state_->records);
    }
    if (all.empty()) return;
    for (const auto& record : all) {
      if (pthread_equal(record->thread->GetId(), self)) continue;  // cannot join itself; it is ending
      record->thread->Wait();
    }
  }
}

std::size_t SynchronousActionThreads::GetThreadCount() {
  Common::MutexLock lock(state_->mutex);
  return state_->records.size();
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

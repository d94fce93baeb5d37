/*
 * Decides under one mutex whether a cancellation or the start of the wrapped action comes first,
 * with an empty action_ as the mark of a cancelled job.
 */
#include "concurrency/deferred_job.h"

#include <mutex>

#include "common/message_catalog.h"

namespace ArchiveServer::Async {

std::shared_ptr<Http::Async::Job> DeferredJob::Perform(Http::Async::ActionHandler& handler) {
  Common::MutexLock lock(mutex_);
  if (action_) {
    job_ = action_->Perform(handler);
    return job_;
  }
  handler.OnComplete(Common::Error(kErrorDeferredJobCanceled, Common::GetMessageText(Common::Msg::Canceled),
                                   ERROR_LOCATION_AT("Perform", __LINE__)));
  return nullptr;
}

void DeferredJob::Cancel() {
  std::shared_ptr<Action> action;
  std::shared_ptr<Http::Async::Job> job;
  {
    Common::MutexLock lock(mutex_);
    if (!action_) return;
    action = std::move(action_);
    job = std::move(job_);
  }
  // Called outside the lock, so that the job's Cancel may come back into this object without
  // deadlock.
  if (job) job->Cancel();
}

}  // namespace ArchiveServer::Async

#include "http/action_context.h"

#include <new>

namespace ArchiveServer {

CompositeActionContext::~CompositeActionContext() {
  if (completed_.load()) return;
  try {
    parent_.OnComplete(
        Common::Error(1, "Completion callback is not called.", ERROR_LOCATION_AT("~CompositeActionContext", 25)));
  } catch (...) {
    // A parent that refuses the late report has had its answer already.
  }
  // The jobs still held are released without being cancelled.
}

void CompositeActionContext::OnComplete(Common::Error error) {
  if (completed_.exchange(true)) {
    Common::ThrowError(Common::Error(1, "Completion called twice.", ERROR_LOCATION_AT("Completed", 39)));
  }
  parent_.OnComplete(std::move(error));
}

void CompositeActionContext::Cancel() {
  {
    Platform::MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  // Each job is cancelled outside the lock: its Cancel may add jobs or
  // complete the context.
  for (;;) {
    std::shared_ptr<Http::Async::Job> job;
    {
      Platform::MutexLock lock(mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job->Cancel();
  }
}

void CompositeActionContext::AddJob(std::shared_ptr<Http::Async::Job> job) {
  if (!job) return;
  {
    Platform::MutexLock lock(mu_);
    if (!cancelled_) {
      jobs_.push_back(std::move(job));
      return;
    }
  }
  job->Cancel();
}

Http::Async::ActionHandler& GetNullActionHandler() {
  class Impl final : public Http::Async::ActionHandler {
   public:
    void OnComplete(Common::Error) override {}
  };
  // Never destroyed: threads that finish their work while the process exits
  // may still complete through it.
  alignas(Impl) static unsigned char storage[sizeof(Impl)];
  static Impl* const handler = new (storage) Impl();
  return *handler;
}

}  // namespace ArchiveServer

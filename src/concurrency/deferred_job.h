// Actions of queued requests. An Action starts work and completes its handler
// exactly once, now or later; it may return a job that can cancel the started
// work. DeferredJob wraps an action so that it can be queued and handed to the
// engine as the request's job at the same time: cancelled before it is
// performed, it reports code 1 "Canceled." instead of starting the action;
// cancelled afterwards, it passes the cancellation to the job its action
// returned.
#pragma once

#include <memory>

#include "common/mutex.h"
#include "common/non_copyable.h"
#include "concurrency/async_job.h"

namespace ArchiveServer::Async {

inline constexpr std::uint32_t kErrorDeferredJobCanceled = 1;

class Action : public Common::NonCopyable {
 public:
  virtual ~Action() = default;
  virtual std::shared_ptr<Http::Async::Job> Perform(Http::Async::ActionHandler& handler) = 0;
};

class DeferredJob : public Http::Async::Job, public Action {
 public:
  explicit DeferredJob(std::shared_ptr<Action> action) : action_(std::move(action)) {}

  std::shared_ptr<Http::Async::Job> Perform(Http::Async::ActionHandler& handler) override;
  // Only the first call has an effect.
  void Cancel() override;

 private:
  std::shared_ptr<Action> action_ GUARDED_BY(mutex_);
  std::shared_ptr<Http::Async::Job> job_ GUARDED_BY(mutex_);
  Common::Mutex mutex_;
};

}  // namespace ArchiveServer::Async

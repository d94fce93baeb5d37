// Completion helpers for asynchronous request work.
//
// CompositeActionContext lets the work of one request be made of several
// cancellable jobs while the request is completed exactly once: it is the
// request's action handler and its job at once. The first OnComplete is passed
// to the parent; a second one is refused with code 1 "Completion called
// twice." (thrown to its caller) and the parent hears nothing more. Cancel
// cancels every job added so far, in the order added, and every job added
// later on arrival. A context released without a completion tells the parent
// code 1 "Completion callback is not called.". Meant to be shared
// (std::make_shared); OnComplete, Cancel and AddJob may run on any threads at
// once. The parent must outlive the context.
//
// GetNullActionHandler is the process's one action handler that does nothing.
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "http/async.h"
#include "platform/thread_safety.h"

namespace ArchiveServer {

class CompositeActionContext final : public Http::Async::ActionHandler, public Http::Async::Job {
 public:
  explicit CompositeActionContext(Http::Async::ActionHandler& parent) : parent_(parent) {}
  ~CompositeActionContext() override;

  void OnComplete(Common::Error error) override;
  void Cancel() override EXCLUDES(mu_);
  // Keeps `job` to cancel it with the context; cancels it at once when the
  // context is already cancelled. Null jobs are ignored.
  void AddJob(std::shared_ptr<Http::Async::Job> job) EXCLUDES(mu_);

 private:
  Http::Async::ActionHandler& parent_;
  Platform::Mutex mu_;
  std::deque<std::shared_ptr<Http::Async::Job>> jobs_ GUARDED_BY(mu_);
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::atomic<bool> completed_{false};
};

Http::Async::ActionHandler& GetNullActionHandler();

}  // namespace ArchiveServer

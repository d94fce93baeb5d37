#include "http/request_queueing.h"

#include <chrono>
#include <exception>
#include <utility>

#include "common/message_catalog.h"
#include "concurrency/deferred_job.h"
#include "http/action_context.h"
#include "http/error_response.h"

namespace ArchiveServer {
namespace {

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Throws the overflow error when the work's turn came too late.
void CheckWaitingTime(const std::function<std::int64_t()>& clock, std::int64_t scheduled) {
  if (clock() - scheduled > kQueueWaitLimitNs) Common::ThrowError(MakeQueueOverflowError());
}

// Runs `work`; anything it throws comes back as a Common::Error (other
// exceptions as code 1 with their text), success as the empty error.
template <typename Work>
Common::Error Guarded(Work&& work) {
  try {
    work();
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::exception& error) {
    return Common::Error(1, error.what(), ERROR_LOCATION);
  }
  return Common::NoError;
}

// The context of queued asynchronous work, as the work holds it. Work let go
// of unrun (cancelled while it waited, or refused by the threads) completes
// its request with code 1 "Canceled.", as a queue tells a synchronous request.
// The request's caller keeps the context until the request completes, so the
// context's own release would never come to answer it.
class QueuedContext final {
 public:
  explicit QueuedContext(std::shared_ptr<CompositeActionContext> context) : context_(std::move(context)) {}
  QueuedContext(const QueuedContext&) = delete;
  QueuedContext& operator=(const QueuedContext&) = delete;
  ~QueuedContext() {
    if (settled_) return;
    try {
      context_->OnComplete(Common::Error(Async::kErrorDeferredJobCanceled,
                                         Common::GetMessageText(Common::Msg::Canceled),
                                         ERROR_LOCATION_AT("~QueuedContext", __LINE__)));
    } catch (...) {
      // A context completed already refuses; nothing leaves a destructor.
    }
  }

  // The work starts, or the request is answered without it: it completes the
  // context itself.
  CompositeActionContext& Settle() {
    settled_ = true;
    return *context_;
  }

 private:
  const std::shared_ptr<CompositeActionContext> context_;
  bool settled_ = false;  // set before the last reference goes, by the thread that settles
};

void PutResponse(std::unique_ptr<Http::Response>& slot, std::unique_ptr<Http::Response> response) {
  if (response.get() == slot.get()) {
    (void)response.release();  // already there
    return;
  }
  slot = std::move(response);
}

}  // namespace

RequestExecution DefaultRequestExecution() {
  return RequestExecution{&SteadyNanoseconds, Async::SynchronousActionThreads::Default()};
}

Common::Error MakeQueueOverflowError() {
  return Http::MakeQueueOverflowError(ERROR_LOCATION_AT("MakeQueueOverflowError", 64));
}

std::shared_ptr<Http::Async::Job> ScheduleSyncRequestProcessing(LimitedQueue& queue, std::uint64_t size,
                                                                std::unique_ptr<Http::Response>& response,
                                                                Http::Async::ActionHandler& handler,
                                                                SyncRequestWork work,
                                                                const RequestExecution& execution) {
  const std::int64_t scheduled = execution.clock();
  std::unique_ptr<Http::Response>* slot = &response;
  auto job =
      std::make_unique<FunctionalSynchronousJob>([clock = execution.clock, scheduled, slot, work = std::move(work)] {
        const Common::Error error = Guarded([&] {
          CheckWaitingTime(clock, scheduled);
          PutResponse(*slot, work());
        });
        // The answer carries the failure; the request itself completes.
        if (error.IsFailure()) *slot = Http::MakeInternalErrorResponse(error);
      });
  auto deferred = std::make_shared<Async::DeferredJob>(
      std::make_shared<Async::SynchronousAction>(std::move(job), execution.threads));
  if (!queue.Push(LimitedQueue::Item{deferred, &handler}, size)) {
    const Common::Error overflow = MakeQueueOverflowError();
    response = Http::MakeInternalErrorResponse(overflow);
    handler.OnComplete(overflow);
  }
  return deferred;
}

std::shared_ptr<Http::Async::Job> ScheduleRequestProcessing(LimitedQueue& queue, std::uint64_t size,
                                                            std::unique_ptr<Http::Response>& response,
                                                            Http::Async::ActionHandler& handler, AsyncRequestWork work,
                                                            const RequestExecution& execution) {
  const std::int64_t scheduled = execution.clock();
  auto context = std::make_shared<CompositeActionContext>(handler);
  auto queued = std::make_shared<QueuedContext>(context);
  std::unique_ptr<Http::Response>* slot = &response;
  auto job = std::make_unique<FunctionalSynchronousJob>(
      [clock = execution.clock, scheduled, slot, work = std::move(work), queued] {
        CompositeActionContext& settled = queued->Settle();
        const Common::Error error = Guarded([&] {
          CheckWaitingTime(clock, scheduled);
          if (std::shared_ptr<Http::Async::Job> started = work(*slot, settled)) settled.AddJob(std::move(started));
        });
        if (error.IsFailure()) {
          *slot = Http::MakeInternalErrorResponse(error);
          settled.OnComplete(error);
        }
      });
  auto deferred = std::make_shared<Async::DeferredJob>(
      std::make_shared<Async::SynchronousAction>(std::move(job), execution.threads));
  context->AddJob(deferred);
  // The queue's report goes nowhere: the work completes the context itself.
  if (!queue.Push(LimitedQueue::Item{deferred, &GetNullActionHandler()}, size)) {
    const Common::Error overflow = MakeQueueOverflowError();
    response = Http::MakeInternalErrorResponse(overflow);
    queued->Settle().OnComplete(overflow);
    deferred->Cancel();  // drops the work
  }
  return context;
}

}  // namespace ArchiveServer

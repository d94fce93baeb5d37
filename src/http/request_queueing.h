// Queued request work. The work of a request is put on a login session's
// action queue (LimitedQueue, http/session.h), charged with the request's size
// against the queue's byte budget, and run when its turn comes on a thread of
// its own. A request the queue refuses, or whose turn comes more than 60
// seconds after it was scheduled, is answered with 0x2A00034 "Queue
// overflow." (status 503); so is a Common::Error of the work itself with its
// own error answer.
//
// Synchronous work produces the response; the request is completed when it
// has (the queue's next item starts only then). Asynchronous work is started
// with a composite action context as its handler and completes that context
// itself, later; the queue moves on as soon as the work has been started.
//
// The returned job cancels a request that still waits: its work is then never
// run, and the request is completed with code 1 "Canceled." (asynchronous work
// at once, synchronous work when its turn comes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "concurrency/async_job.h"
#include "concurrency/synchronous_action.h"
#include "http/request.h"
#include "http/session.h"

namespace ArchiveServer {

// The longest time a request may wait for its turn, in nanoseconds.
inline constexpr std::int64_t kQueueWaitLimitNs = 60'000'000'000;

// Where queued and session-bound work runs: the monotonic clock (nanoseconds)
// that times the wait in a queue, and the threads the work runs on. Tests
// give their own to control time and to join every thread.
struct RequestExecution {
  std::function<std::int64_t()> clock;
  std::shared_ptr<Async::SynchronousActionThreads> threads;
};

// The steady clock and the process-wide threads.
RequestExecution DefaultRequestExecution();

// 0x2A00034 "Queue overflow." (Http::kErrorQueueOverflow).
Common::Error MakeQueueOverflowError();

using SyncRequestWork = std::function<std::unique_ptr<Http::Response>()>;
using AsyncRequestWork = std::function<std::shared_ptr<Http::Async::Job>(std::unique_ptr<Http::Response>& response,
                                                                         Http::Async::ActionHandler& handler)>;

// `response` and `handler` belong to the request and must outlive its
// completion, which `handler` hears exactly once. Push failures other than a
// refusal (allocation) are thrown.
std::shared_ptr<Http::Async::Job> ScheduleSyncRequestProcessing(
    LimitedQueue& queue, std::uint64_t size, std::unique_ptr<Http::Response>& response,
    Http::Async::ActionHandler& handler, SyncRequestWork work,
    const RequestExecution& execution = DefaultRequestExecution());

std::shared_ptr<Http::Async::Job> ScheduleRequestProcessing(
    LimitedQueue& queue, std::uint64_t size, std::unique_ptr<Http::Response>& response,
    Http::Async::ActionHandler& handler, AsyncRequestWork work,
    const RequestExecution& execution = DefaultRequestExecution());

}  // namespace ArchiveServer

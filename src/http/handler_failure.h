// A handler's failure path: what every REST handler does when it refuses or
// fails a request, in one place. The error is traced at error level on the
// request's tracer, counted as a failed request in the request counters,
// turned into MakeErrorResponse's answer and, for handlers that answer
// through the engine's response slot, reported to the action handler. Each
// note (tracer, counters) may be absent: that step is then left out.
//
// Stateless; the error is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/error.h"
#include "http/async.h"
#include "http/request.h"

namespace ArchiveServer {
class Tracer;
}

namespace Http {

namespace Statistics {
class Requests;
}

// Where a failure is noted besides its answer: the tracer that traces the
// error at error level, and the counters that count the failure with the time
// the request took in ms. Either may be null: not traced, or not counted.
struct FailureNotes {
  FailureNotes(ArchiveServer::Tracer* tracer = nullptr, std::shared_ptr<Statistics::Requests> counters = nullptr,
               double elapsedMs = 0)
      : tracer(tracer), counters(std::move(counters)), elapsedMs(elapsedMs) {}

  ArchiveServer::Tracer* tracer;
  std::shared_ptr<Statistics::Requests> counters;
  double elapsedMs;
};

// Notes `error` and answers MakeErrorResponse(status, error): what a handler
// that returns its answer returns.
std::unique_ptr<SimpleResponse> AnswerFailure(std::uint16_t status, const Common::Error& error,
                                              const FailureNotes& notes);

// AnswerFailure into `response`, then completes `handler` with `error` and
// returns no job; a handler returns the result from its Handle directly.
std::shared_ptr<Async::Job> ReplyFailure(std::uint16_t status, const Common::Error& error, const FailureNotes& notes,
                                         std::unique_ptr<Response>& response, Async::ActionHandler& handler);

// ReplyFailure, but `handler` is completed with 0x40011 "The specified file
// does not exist." made at `location`, whatever the status. The client gets
// the answer in the slot, which the engine sends for any completion; the
// completion only marks the request failed in its trace and in the engine's
// log. The error itself is traced here already, so these routes report the
// short code of "an answer of its own was stored" instead of tracing the
// error's chain a second time.
std::shared_ptr<Async::Job> ReplyFailureAsNotFound(std::uint16_t status, const Common::Error& error,
                                                   const FailureNotes& notes, const Common::ErrorLocation& location,
                                                   std::unique_ptr<Response>& response, Async::ActionHandler& handler);

}  // namespace Http

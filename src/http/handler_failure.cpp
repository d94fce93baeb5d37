/*
 * Gives handlers one way to fail: AnswerFailure notes the error and builds the answer, and the two
 * Reply functions put that answer into the response slot and then complete the action handler.
 * They differ only in the error they complete with.
 */
#include "http/handler_failure.h"

#include <utility>

#include "http/archive_tracer.h"
#include "http/error_response.h"
#include "http/statistics.h"

namespace Http {

std::unique_ptr<SimpleResponse> AnswerFailure(std::uint16_t status, const Common::Error& error,
                                              const FailureNotes& notes) {
  if (notes.tracer) notes.tracer->TraceError(Common::kTraceError, error, nullptr);
  if (notes.counters) notes.counters->AddFailure(notes.elapsedMs, error);
  return MakeErrorResponse(status, error);
}

std::shared_ptr<Async::Job> ReplyFailure(std::uint16_t status, const Common::Error& error, const FailureNotes& notes,
                                         std::unique_ptr<Response>& response, Async::ActionHandler& handler) {
  // The slot is filled before the completion, since the engine may send it from then on.
  response = AnswerFailure(status, error, notes);
  handler.OnComplete(error);
  return nullptr;
}

std::shared_ptr<Async::Job> ReplyFailureAsNotFound(std::uint16_t status, const Common::Error& error,
                                                   const FailureNotes& notes, const Common::ErrorLocation& location,
                                                   std::unique_ptr<Response>& response, Async::ActionHandler& handler) {
  response = AnswerFailure(status, error, notes);
  // The two results can differ: with status 400 the client gets a 400 answer made from the real
  // error, while the handler is told that the file was not found.
  handler.OnComplete(MakeFileNotFoundError(location));
  return nullptr;
}

}  // namespace Http

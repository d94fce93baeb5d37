// The base of handlers that answer on the engine's worker thread: Handle runs
// HandleSync, puts its answer into the response slot and completes the request
// with no error; when HandleSync throws a Common::Error, the slot stays as it
// was and the request completes with that error (no answer is built here).
// Handle always returns no job.
#pragma once

#include <memory>

#include "http/handler_store.h"

namespace Http::Server {

class SyncRequestHandler : public RequestHandler {
 public:
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) final;
  virtual std::unique_ptr<Response> HandleSync(std::unique_ptr<Request> request) = 0;
};

}  // namespace Http::Server

/*
 * Finishes a request on the calling thread, so the completion call has been made before Handle
 * returns.
 */
#include "http/sync_request_handler.h"

namespace Http::Server {

std::shared_ptr<Async::Job> SyncRequestHandler::Handle(std::unique_ptr<Request> request,
                                                       std::unique_ptr<Response>& response,
                                                       Async::ActionHandler& handler) {
  std::unique_ptr<Response> answer;
  try {
    answer = HandleSync(std::move(request));
  } catch (const Common::Error& error) {
    handler.OnComplete(error);
    return nullptr;
  }
  // A handler may return the very object the slot holds; two owners would delete it twice, so
  // answer gives it up.
  if (answer.get() == response.get()) {
    (void)answer.release();  // the slot already owns it
  } else {
    response = std::move(answer);
  }
  handler.OnComplete(Common::Error());
  return nullptr;
}

}  // namespace Http::Server

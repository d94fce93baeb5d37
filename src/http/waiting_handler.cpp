#include "http/waiting_handler.h"

namespace Http::Async {

void WaitingHandler::OnComplete(Common::Error error) {
  error_ = std::move(error);
  event_.Set();  // the event's lock orders the store before the waiter's read
}

void WaitingHandler::Wait() {
  event_.Wait();
  if (error_.IsFailure()) Common::ThrowError(error_);
}

}  // namespace Http::Async

// An action handler to wait on: OnComplete keeps the error and signals an
// automatic-reset event; Wait blocks until then and raises a failure.
#pragma once

#include "common/event.h"
#include "http/async.h"

namespace Http::Async {

class WaitingHandler final : public ActionHandler {
 public:
  WaitingHandler() : event_(false, false) {}

  void OnComplete(Common::Error error) override;
  // Waits for the completion; throws the reported error when it is not empty.
  void Wait();
  // The error last reported (empty at first); read after Wait.
  const Common::Error& GetError() const { return error_; }

 private:
  Common::Event event_;
  Common::Error error_;
};

}  // namespace Http::Async

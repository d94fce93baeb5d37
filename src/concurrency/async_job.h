// The completion interfaces of asynchronous request work: a job through which
// started work can be asked to stop, and the handler told once when the work
// of a request has finished. The HTTP layer builds on them.
#pragma once

#include "common/error.h"
#include "common/non_copyable.h"

namespace Http::Async {

// Work that can be asked to stop; it still reports its end through its handler.
class Job : public Common::NonCopyable {
 public:
  virtual ~Job() = default;
  virtual void Cancel() = 0;
};

// Told exactly once per request when its work is finished; an empty error
// means the stored response is to be sent.
class ActionHandler : public Common::NonCopyable {
 public:
  virtual ~ActionHandler() = default;
  virtual void OnComplete(Common::Error error) = 0;
};

}  // namespace Http::Async

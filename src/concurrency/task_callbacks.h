// The listener interfaces of the task queue and the workers pool. Each has one
// operation; listeners are registered as weak references (callback_holder.h).
#pragma once

#include <cstdint>

#include "common/error.h"

namespace AppBackup::Concurrency {

// The queue was terminated with an error (once).
class TaskQueueTerminationCallback {
 public:
  virtual void OnTaskQueueTerminated(const Common::Error& error) = 0;
  virtual ~TaskQueueTerminationCallback() = default;
};

// The queue has shut down; the argument is the stored error or no error (once).
class TaskQueueShutdownCallback {
 public:
  virtual void OnTaskQueueShutDown(const Common::Error& error) = 0;
  virtual ~TaskQueueShutdownCallback() = default;
};

// More tasks are queued (up to the limit) than workers wait: the difference.
class TaskQueueOverloadedCallback {
 public:
  virtual void OnTaskQueueOverloaded(std::uint64_t count) = 0;
  virtual ~TaskQueueOverloadedCallback() = default;
};

// Nothing is queued and no task but holds is active (once, until re-armed).
class TaskQueueEmptyCallback {
 public:
  virtual void OnTaskQueueEmpty() = 0;
  virtual ~TaskQueueEmptyCallback() = default;
};

// The last worker of a stopping pool has left (once, until the pool restarts).
class TaskWorkersPoolStoppedCallback {
 public:
  virtual void OnTaskWorkersPoolStopped() = 0;
  virtual ~TaskWorkersPoolStoppedCallback() = default;
};

}  // namespace AppBackup::Concurrency

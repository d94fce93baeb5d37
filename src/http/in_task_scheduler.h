// A handle on one archive's task queue of a login session. Schedule puts a
// task at the head of that queue without regard to the queue's limit, so that
// it runs next once the archive's running task has finished; running tasks use
// it for their follow-up work. The handle keeps the queue alive.
//
// Both may be called from any thread, also from the queue's own worker.
#pragma once

#include <memory>
#include <utility>

#include "common/non_copyable.h"

namespace AppBackup::Concurrency {
class Task;
}

namespace Http {

class InTaskScheduler : public Common::NonCopyable {
 public:
  virtual ~InTaskScheduler() = default;
  // True when queued; false (the task is not run) when the queue has been
  // terminated or shut down.
  [[nodiscard]] virtual bool Schedule(std::shared_ptr<AppBackup::Concurrency::Task> task) = 0;
  // Runs the task on this thread when the queue has nothing running or
  // waiting, as its worker would (tasks scheduled meanwhile run after it);
  // otherwise schedules it. False as for Schedule. By default it schedules.
  [[nodiscard]] virtual bool RunOrSchedule(std::shared_ptr<AppBackup::Concurrency::Task> task) {
    return Schedule(std::move(task));
  }
};

}  // namespace Http

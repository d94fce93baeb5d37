// The per-archive task queues of one login session. Every archive id (bytes,
// case sensitive) gets its own queue with a single worker, made and started
// on first use and kept until the processor goes, so the tasks of one archive
// run one after another while different archives progress in parallel.
//
// ScheduleTask puts the task at the head of the archive's queue (among the
// waiting tasks the newest runs first) and throws 0x2A00034 "Task queue for
// archive '<id>' is full." when 20 tasks already wait or the queue has been
// terminated; the task is then not queued. GetInTaskScheduler hands out a
// handle that queues at the head regardless of the limit.
//
// Terminate stops every queue existing at that moment for good (with 0x4000F
// "Canceled."): waiting tasks are released without running, a running task
// goes on to its end, later pushes are refused. A task that owes a request an
// answer must therefore give it when it is released without having run. A
// queue made after Terminate, for an archive that had none, runs normally.
//
// Every operation may be called from any thread, also from a queue's worker.
#pragma once

#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "http/in_task_scheduler.h"

namespace Http {

class TaskProcessor : public Common::NonCopyable {
 public:
  virtual ~TaskProcessor() = default;
  virtual void ScheduleTask(const std::string& archiveId, std::shared_ptr<AppBackup::Concurrency::Task> task) = 0;
  virtual std::unique_ptr<InTaskScheduler> GetInTaskScheduler(const std::string& archiveId) = 0;
  virtual void Terminate() = 0;
};

std::unique_ptr<TaskProcessor> CreateTaskProcessor();

}  // namespace Http

#include "mobile/task_processor.h"

#include <map>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "common/text_format.h"
#include "concurrency/canceller.h"
#include "concurrency/synchronous_action.h"
#include "concurrency/task_workflow.h"
#include "http/action_context.h"
#include "http/error_response.h"

namespace Http {
namespace {

using AppBackup::Concurrency::SimpleTaskWorkflow;
using AppBackup::Concurrency::Task;

constexpr std::uint64_t kQueueLimit = 20;
constexpr std::uint32_t kIdleWorkerWaitMs = 10000;
// Position 0 puts a task at the head of a queue.
constexpr int kAtHead = 0;

// Destroys a workflow; see ReleaseWorkflow.
class WorkflowRelease final : public ArchiveServer::SynchronousJob {
 public:
  explicit WorkflowRelease(SimpleTaskWorkflow* workflow) : workflow_(workflow) {}
  void Execute() override { workflow_.reset(); }

 private:
  std::unique_ptr<SimpleTaskWorkflow> workflow_;
};

// Destroying a workflow waits for its worker to leave, so it must not happen
// on that worker: the last owner may well be a task running there (through
// its scheduler handle) or a session that such a task lets go. The workflow is
// therefore destroyed on a thread of its own; when none can be made, here.
void ReleaseWorkflow(SimpleTaskWorkflow* workflow) noexcept {
  auto release = std::make_unique<WorkflowRelease>(workflow);
  try {
    ArchiveServer::Async::SynchronousActionThreads::Default()->Run(std::move(release),
                                                                   ArchiveServer::GetNullActionHandler());
  } catch (...) {
    // Run has destroyed the job, and with it the workflow, on this thread.
  }
}

std::shared_ptr<SimpleTaskWorkflow> MakeStartedWorkflow() {
  AppBackup::Concurrency::SimpleTaskWorkflowSettings settings;
  settings.WorkersCount.Set(1);
  settings.RetireIdleWorkers = true;
  settings.IdleWaitMilliseconds = kIdleWorkerWaitMs;
  settings.UnlimitedQueue = false;
  settings.QueueLimit = kQueueLimit;
  // A workflow that fails to start goes at once, on this thread: no task of
  // it can be running.
  auto workflow = std::make_unique<SimpleTaskWorkflow>(settings);
  workflow->Start();
  return std::shared_ptr<SimpleTaskWorkflow>(workflow.release(), &ReleaseWorkflow);
}

class ArchiveInTaskScheduler final : public InTaskScheduler {
 public:
  explicit ArchiveInTaskScheduler(std::shared_ptr<SimpleTaskWorkflow> workflow) : workflow_(std::move(workflow)) {}

  bool Schedule(std::shared_ptr<Task> task) override { return workflow_->ForcePushTask(task, kAtHead); }
  bool RunOrSchedule(std::shared_ptr<Task> task) override { return workflow_->RunOrForcePushTask(task, kAtHead); }

 private:
  const std::shared_ptr<SimpleTaskWorkflow> workflow_;
};

class TaskProcessorPool final : public TaskProcessor {
 public:
  void ScheduleTask(const std::string& archiveId, std::shared_ptr<Task> task) override {
    if (!GetWorkflow(archiveId)->TryPushTask(task, kAtHead)) {
      Common::ThrowError(Common::Error(kErrorQueueOverflow,
                                       Common::FormatWithArgument("Task queue for archive '{0}' is full.", archiveId),
                                       ERROR_LOCATION_AT("ScheduleTask", __LINE__)));
    }
  }

  std::unique_ptr<InTaskScheduler> GetInTaskScheduler(const std::string& archiveId) override {
    return std::make_unique<ArchiveInTaskScheduler>(GetWorkflow(archiveId));
  }

  void Terminate() override {
    Common::MutexLock lock(mutex_);
    const Common::Error canceled = AppBackup::MakeCanceledError(ERROR_LOCATION_AT("Terminate", __LINE__));
    for (auto& [archiveId, workflow] : workflows_) workflow->Terminate(canceled);
  }

 private:
  // The archive's workflow, made and started on first use.
  std::shared_ptr<SimpleTaskWorkflow> GetWorkflow(const std::string& archiveId) {
    Common::MutexLock lock(mutex_);
    auto found = workflows_.find(archiveId);
    if (found != workflows_.end()) return found->second;
    std::shared_ptr<SimpleTaskWorkflow> workflow = MakeStartedWorkflow();
    workflows_.emplace(archiveId, workflow);
    return workflow;
  }

  Common::Mutex mutex_;
  std::map<std::string, std::shared_ptr<SimpleTaskWorkflow>> workflows_ GUARDED_BY(mutex_);
};

}  // namespace

std::unique_ptr<TaskProcessor> CreateTaskProcessor() { return std::make_unique<TaskProcessorPool>(); }

}  // namespace Http

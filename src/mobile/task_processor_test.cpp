#include "mobile/task_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/message_catalog.h"
#include "common/utf8.h"
#include "concurrency/synchronous_action.h"
#include "concurrency/tasks_test_util.h"
#include "http/error_response.h"

namespace Http {
namespace {

using AppBackup::Testing::Eventually;
using AppBackup::Testing::FunctionTask;
using AppBackup::Testing::Gate;

// The names of the tasks that ran, in the order they ran.
class RunLog {
 public:
  std::shared_ptr<FunctionTask> Task(const std::string& name) {
    return std::make_shared<FunctionTask>([this, name] { Add(name); });
  }
  // A task that holds its queue's worker until `gate` opens.
  std::shared_ptr<FunctionTask> Blocking(const std::string& name, Gate& gate) {
    return std::make_shared<FunctionTask>([this, name, &gate] {
      gate.Wait();
      Add(name);
    });
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  bool Has(std::size_t count) { return Names().size() >= count; }

 private:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }

  std::mutex mutex_;
  std::vector<std::string> names_;
};

class TaskProcessorTest : public ::testing::Test {
 protected:
  ~TaskProcessorTest() override {
    processor_.reset();
    // Workflows are released on threads of their own; none outlives the test.
    ArchiveServer::Async::SynchronousActionThreads::Default()->JoinAll();
  }

  // Runs ScheduleTask and answers what it threw (the empty error when nothing).
  Common::Error TrySchedule(const std::string& archiveId, std::shared_ptr<AppBackup::Concurrency::Task> task) {
    try {
      processor_->ScheduleTask(archiveId, std::move(task));
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::NoError;
  }

  std::unique_ptr<TaskProcessor> processor_ = CreateTaskProcessor();
  RunLog log_;
};

TEST_F(TaskProcessorTest, WaitingTasksOfAnArchiveRunNewestFirstOneAtATime) {
  Gate gate;
  processor_->ScheduleTask("A", log_.Blocking("running", gate));
  gate.WaitEntered();
  for (const char* name : {"B1", "B2", "B3"}) processor_->ScheduleTask("A", log_.Task(name));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return log_.Has(4); }));
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"running", "B3", "B2", "B1"}));
}

TEST_F(TaskProcessorTest, AFullQueueRefusesOnlyItsOwnArchiveAndTheInTaskSchedulerStillGetsIn) {
  Gate gate;
  processor_->ScheduleTask("A", log_.Blocking("running", gate));
  gate.WaitEntered();
  for (int i = 0; i < 20; ++i) processor_->ScheduleTask("A", log_.Task("waiting"));

  std::shared_ptr<FunctionTask> refused = log_.Task("refused");
  const Common::Error error = TrySchedule("A", refused);
  EXPECT_EQ(error.GetCode(), kErrorQueueOverflow);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Task queue for archive 'A' is full.");
  EXPECT_EQ(refused.use_count(), 1);  // not kept by the queue

  // Ids differing in case, and other archives, have queues of their own.
  processor_->ScheduleTask("a", log_.Task("other archive"));
  ASSERT_TRUE(Eventually([&] { return log_.Has(1); }));
  EXPECT_EQ(log_.Names(), std::vector<std::string>{"other archive"});

  std::unique_ptr<InTaskScheduler> scheduler = processor_->GetInTaskScheduler("A");
  EXPECT_TRUE(scheduler->Schedule(log_.Task("follow-up")));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return log_.Has(23); }));
  const std::vector<std::string> names = log_.Names();
  EXPECT_EQ(names[1], "running");
  EXPECT_EQ(names[2], "follow-up");
}

TEST_F(TaskProcessorTest, TerminateDropsWaitingTasksLetsTheRunningOneFinishAndRefusesMore) {
  Gate gate;
  processor_->ScheduleTask("A", log_.Blocking("running", gate));
  gate.WaitEntered();
  std::weak_ptr<FunctionTask> waiting;
  {
    std::shared_ptr<FunctionTask> task = log_.Task("waiting");
    waiting = task;
    processor_->ScheduleTask("A", task);
  }
  std::unique_ptr<InTaskScheduler> scheduler = processor_->GetInTaskScheduler("A");

  processor_->Terminate();
  EXPECT_TRUE(waiting.expired());  // released without having run
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return log_.Has(1); }));

  const Common::Error error = TrySchedule("A", log_.Task("after terminate"));
  EXPECT_EQ(error.GetCode(), kErrorQueueOverflow);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Task queue for archive 'A' is full.");
  EXPECT_FALSE(scheduler->Schedule(log_.Task("follow-up after terminate")));
  EXPECT_FALSE(processor_->GetInTaskScheduler("A")->Schedule(log_.Task("new handle after terminate")));

  // An archive that had no queue yet gets a working one.
  processor_->ScheduleTask("C", log_.Task("new archive"));
  ASSERT_TRUE(Eventually([&] { return log_.Has(2); }));
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"running", "new archive"}));
}

// RunOrSchedule runs a task on the caller while the archive's queue is idle;
// what is scheduled meanwhile runs after it on the worker. Behind a running
// task it queues at the head, and a terminated queue refuses it.
TEST_F(TaskProcessorTest, TheInTaskSchedulerRunsOnTheCallerWhileTheArchivesQueueIsIdle) {
  std::unique_ptr<InTaskScheduler> scheduler = processor_->GetInTaskScheduler("A");
  std::thread::id ranOn;
  ASSERT_TRUE(scheduler->RunOrSchedule(std::make_shared<FunctionTask>([&] {
    ranOn = std::this_thread::get_id();
    processor_->ScheduleTask("A", log_.Task("scheduled meanwhile"));
    // Time for a worker that wrongly took it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log_.Task("at once")->Execute();
  })));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  ASSERT_TRUE(Eventually([&] { return log_.Has(2); }));
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"at once", "scheduled meanwhile"}));

  Gate gate;
  processor_->ScheduleTask("A", log_.Blocking("running", gate));
  gate.WaitEntered();
  processor_->ScheduleTask("A", log_.Task("waiting"));
  EXPECT_TRUE(scheduler->RunOrSchedule(log_.Task("follow-up")));
  EXPECT_EQ(log_.Names().size(), 2u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return log_.Has(5); }));
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"at once", "scheduled meanwhile", "running", "follow-up", "waiting"}));

  processor_->Terminate();
  std::shared_ptr<FunctionTask> refused = log_.Task("after terminate");
  EXPECT_FALSE(scheduler->RunOrSchedule(refused));
  EXPECT_EQ(refused.use_count(), 1);
  EXPECT_EQ(log_.Names().size(), 5u);
}

TEST_F(TaskProcessorTest, ASchedulerHandleOutlivingItsProcessorIsReleasedOnTheArchivesOwnWorker) {
  // The follow-up task holds the archive's last owner and drops it on the
  // archive's worker: that must neither deadlock nor lose the task.
  std::unique_ptr<InTaskScheduler> handle = processor_->GetInTaskScheduler("A");
  InTaskScheduler* raw = handle.get();
  std::shared_ptr<std::unique_ptr<InTaskScheduler>> holder =
      std::make_shared<std::unique_ptr<InTaskScheduler>>(std::move(handle));
  Gate gate;
  std::atomic<bool> released{false};
  std::shared_ptr<FunctionTask> task = std::make_shared<FunctionTask>([&, holder] {
    gate.Wait();
    holder->reset();
    released = true;
  });
  ASSERT_TRUE(raw->Schedule(task));
  task.reset();
  holder.reset();
  processor_.reset();
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return released.load(); }));
  ArchiveServer::Async::SynchronousActionThreads::Default()->JoinAll();
}

}  // namespace
}  // namespace Http

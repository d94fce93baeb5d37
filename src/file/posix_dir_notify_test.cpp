#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/safe_close.h"
#include "file/memory_file.h"
#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

using namespace std::chrono_literals;

// Records the paths it is told about; `resume` re-arms from inside Notify.
class RecordingListener : public NotificationListener {
 public:
  void Notify(i_dir* directory) override {
    auto* posix = dynamic_cast<posix_dir*>(directory);
    if (resume_) directory->ResumeNotification();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      paths_.push_back(posix ? posix->Path() : "?");
    }
    changed_.notify_all();
    if (onNotify_) onNotify_();
  }
  // Waits up to ten seconds for the count to reach `count`.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return paths_.size() >= count; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return paths_.size();
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> guard(mutex_);
    return paths_;
  }

  bool resume_ = false;
  std::function<void()> onNotify_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
};

// Waits until the polling thread has looked at least twice more, so that
// every queued directory has been seen once.
void WaitForLooks(unsigned more = 2) {
  const std::uint64_t target = NotificationLookCount() + more;
  for (int i = 0; i < 1000 && NotificationLookCount() < target; ++i) std::this_thread::sleep_for(10ms);
}

TEST(NotificationTest, WaitBetweenLooks) {
  EXPECT_EQ(NotificationWaitMs(1), 1000u);
  EXPECT_EQ(NotificationWaitMs(3), 333u);
  EXPECT_EQ(NotificationWaitMs(10), 100u);
  EXPECT_EQ(NotificationWaitMs(20), 100u);
}

TEST(NotificationTest, FiresOnceUntilResumed) {
  TestTempDir temp, other;
  auto dir = std::make_unique<posix_dir>(temp.Path());
  auto* listener = new RecordingListener;
  dir->EnableNotification(listener);
  EXPECT_FALSE(dir->HasError());
  // A second, unchanging watch keeps the thread looking while the first is
  // not armed.
  posix_dir pacer(other.Path());
  pacer.EnableNotification(listener);
  WaitForLooks();
  temp.Write("a", "1");
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Paths()[0], temp.Path());
  // Not re-armed: the next change is not reported.
  temp.Write("b", "2");
  WaitForLooks(3);
  EXPECT_EQ(listener->Count(), 1u);
  // Re-armed: the first look after it sees the earlier change already.
  dir->ResumeNotification();
  ASSERT_TRUE(listener->WaitFor(2));
  dir->EnableNotification(nullptr);
  pacer.EnableNotification(nullptr);
  ReleaseListener(listener);
}

TEST(NotificationTest, ReplacingTheListenerKeepsTheWatch) {
  TestTempDir temp;
  auto dir = std::make_unique<posix_dir>(temp.Path());
  auto* first = new RecordingListener;
  auto* second = new RecordingListener;
  second->resume_ = true;
  dir->EnableNotification(first);
  WaitForLooks();
  dir->EnableNotification(second);
  temp.Write("a", "1");
  ASSERT_TRUE(second->WaitFor(1));
  // Re-armed from inside the listener: the next change comes too.
  temp.Write("b", "1");
  ASSERT_TRUE(second->WaitFor(2));
  EXPECT_EQ(first->Count(), 0u);
  ReleaseListener(first);
  dir.reset();
  ReleaseListener(second);
}

TEST(NotificationTest, RemovedDirectoryFiresAndFiresAgainWhenBack) {
  TestTempDir temp;
  const std::string watched = temp / "w";
  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  auto dir = std::make_unique<posix_dir>(watched);
  auto* listener = new RecordingListener;
  dir->EnableNotification(listener);
  WaitForLooks();
  ASSERT_EQ(::rmdir(watched.c_str()), 0);
  ASSERT_TRUE(listener->WaitFor(1));
  dir->ResumeNotification();
  WaitForLooks();
  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  ASSERT_TRUE(listener->WaitFor(2));
  dir.reset();
  ReleaseListener(listener);
}

TEST(NotificationTest, DirectoryDestroyedDuringNotification) {
  TestTempDir temp;
  auto dir = std::make_unique<posix_dir>(temp.Path());
  // The listener owns everything its delivery touches.
  struct Shared {
    std::mutex gate;
    std::atomic<bool> disposed{false};
  };
  auto shared = std::make_shared<Shared>();
  class GatedListener : public RecordingListener {
   public:
    explicit GatedListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      onNotify_ = [shared = shared_] { std::lock_guard<std::mutex> wait(shared->gate); };
    }
    void Dispose() override {
      auto shared = shared_;
      delete this;
      shared->disposed = true;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };
  shared->gate.lock();
  auto* listener = new GatedListener(shared);
  dir->EnableNotification(listener);
  WaitForLooks();
  temp.Write("a", "1");
  ASSERT_TRUE(listener->WaitFor(1));
  dir.reset();  // while the listener still runs
  ReleaseListener(listener);
  EXPECT_FALSE(shared->disposed.load());
  shared->gate.unlock();
  // The delivery completes, then its references go: the listener is disposed.
  for (int i = 0; i < 1000 && !shared->disposed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(shared->disposed.load());
}

// Run in a process of its own by the test below.
TEST(NotificationTest, DISABLED_ExitWithAQueuedWatch) {
  TestTempDir temp;
  auto* dir = new posix_dir(temp.Path());
  dir->EnableNotification(new RecordingListener);
  std::exit(0);  // the exit handler finds the watch still queued
}

TEST(NotificationTest, ExitWithQueuedWatchesReportsAndStops) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 2);
    ::dup2(pipeFds[1], 1);
    const char* arguments[] = {"file_tests", "--gtest_filter=NotificationTest.DISABLED_ExitWithAQueuedWatch",
                               "--gtest_also_run_disabled_tests", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(arguments));
    ::_exit(127);
  }
  SafeClose(pipeFds[1]);
  std::string output;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, n);
  SafeClose(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("CurrentNotification == 0"), std::string::npos) << output;
  EXPECT_NE(output.find("NotificationCount == 0"), std::string::npos) << output;
}

}  // namespace

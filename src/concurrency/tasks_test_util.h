// For tests: tasks built from closures, and a gate that holds a task busy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "concurrency/task.h"

namespace AppBackup::Testing {

class FunctionTask : public Concurrency::Task {
 public:
  explicit FunctionTask(std::function<void()> work) : work_(std::move(work)) {}
  void Cancel() override {
    cancels.fetch_add(1);
    Task::Cancel();
  }
  std::atomic<int> cancels{0};

 protected:
  bool DoExecute() override {
    if (work_) work_();
    return true;
  }

 private:
  std::function<void()> work_;
};

// Closed until Open; Wait blocks while closed. Entered tells whether somebody
// reached Wait.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

// Polls a condition that another thread makes true soon; false when it does
// not come within a few seconds.
template <typename F>
bool Eventually(F condition) {
  for (int i = 0; i < 2500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace AppBackup::Testing

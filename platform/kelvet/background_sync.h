// A sync that runs on a thread of its own while its caller goes on, for use
// as a commit's barrier (vfs.h): a batch's chunks reach the disk while the
// commit's journal does, and the commit's point of no return waits for them.
// Where no thread can be started, the sync runs at once in the constructor.
// The destructor waits for the sync. Not thread-safe: one owner.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "platform/kelvet/vfs.h"

namespace Kelvet {

class BackgroundSync final : public CommitBarrier {
 public:
  // `sync` throws Failure when it fails.
  explicit BackgroundSync(std::function<void()> sync);
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Waits for the sync; true when it succeeded.
  bool Wait() override;
  // Waits for the sync; the status it failed with, if it did.
  std::optional<int> FailedStatus();

 private:
  void Run() noexcept;

  std::function<void()> sync_;
  std::optional<int> failed_;  // written by the sync's thread before it ends
  std::thread thread_;
};

}  // namespace Kelvet

#include "platform/kelvet/background_sync.h"

#include <system_error>
#include <utility>

#include "platform/blocked_signals.h"
#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet.h"

namespace Kelvet {

BackgroundSync::BackgroundSync(std::function<void()> sync) : sync_(std::move(sync)) {
  // The thread starts with every signal blocked, as all of the program's
  // threads do: signals go to the run loop only.
  try {
    const Platform::AllSignalsBlocked blocked;
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    Run();
  }
}

BackgroundSync::~BackgroundSync() { (void)Wait(); }

void BackgroundSync::Run() noexcept {
  try {
    sync_();
  } catch (const Failure& failure) {
    failed_ = failure.status;
  } catch (...) {
    failed_ = AR_ERR_IO;
  }
}

bool BackgroundSync::Wait() { return !FailedStatus(); }

std::optional<int> BackgroundSync::FailedStatus() {
  if (thread_.joinable()) thread_.join();
  return failed_;
}

}  // namespace Kelvet

/*
 * Sinks for callers that need a progress object but no reports. The root handler's working state
 * is its alive word, which every call checks first and Finalize ends through Dispose; the transfer
 * sink has no state and accepts calls in any order.
 */
#include "concurrency/progress_handler.h"

#include "common/disposable.h"

namespace AppBackup {
namespace {

class NullRootProgressHandler : public RootProgressHandler, public Disposable {
 public:
  // Disposes a handler that was never finalized while this class's OnDispose can still be reached
  // by a virtual call.
  ~NullRootProgressHandler() override { DisposeNoThrow(); }

  void SetProgress(std::uint32_t, std::uint32_t) override {
    EnsureValidity(AliveWord(), ERROR_LOCATION_AT("SetProgress", __LINE__));
  }

  void Finalize(const Common::Error&) override {
    EnsureValidity(AliveWord(), ERROR_LOCATION_AT("Finalize", __LINE__));
    Dispose();
  }

  std::unique_ptr<ProgressHandler> CreateUnitProgressHandler(const std::string&) override {
    EnsureValidity(AliveWord(), ERROR_LOCATION_AT("CreateUnitProgressHandler", __LINE__));
    // The unit handler has its own alive word, so finalizing the root does not end it.
    return std::make_unique<NullRootProgressHandler>();
  }

 private:
  std::intptr_t OnDispose() override { return 0; }
};

class NullDataTransferProgress : public DataTransferProgress {
 public:
  void OnTransferStarted(std::uint64_t) override {}
  void OnBytesTransferred(std::uint64_t) override {}
  void OnTransferRestarted() override {}
  void OnTransferFinished(const Common::Error&) override {}
};

}  // namespace

std::shared_ptr<RootProgressHandler> CreateNullRootProgressHandler() {
  return std::make_shared<NullRootProgressHandler>();
}

std::shared_ptr<DataTransferProgress> CreateNullDataTransferProgress() {
  return std::make_shared<NullDataTransferProgress>();
}

}  // namespace AppBackup

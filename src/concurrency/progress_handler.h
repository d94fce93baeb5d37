// Sinks of progress. A ProgressHandler receives the progress of one root or of
// one named unit as integer steps out of a fixed number, and the outcome once
// the progress is over. The root handler also makes the handler of each named
// unit of its tree. Handlers are called on the thread of the unit's caller with
// the tree lock held: they must not block on another thread that uses the
// same tree.
//
// The null sinks accept everything and report nothing; the null root handler
// still refuses work (0x15D0015 "The object is invalid.") once finalized.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace AppBackup {

class ProgressHandler {
 public:
  virtual ~ProgressHandler() = default;
  // `steps` is never above `total_steps`.
  virtual void SetProgress(std::uint32_t steps, std::uint32_t total_steps) = 0;
  // The progress is over, with this outcome (empty means success).
  virtual void Finalize(const Common::Error& error) = 0;
};

class RootProgressHandler : public ProgressHandler {
 public:
  virtual std::unique_ptr<ProgressHandler> CreateUnitProgressHandler(const std::string& name) = 0;
};

// Progress of a data transfer (bytes on their way to or from storage).
class DataTransferProgress {
 public:
  virtual ~DataTransferProgress() = default;
  virtual void OnTransferStarted(std::uint64_t total_bytes) = 0;
  virtual void OnBytesTransferred(std::uint64_t bytes) = 0;
  virtual void OnTransferRestarted() = 0;
  virtual void OnTransferFinished(const Common::Error& error) = 0;
};

// A new null root handler; its unit handlers are fresh null handlers.
std::shared_ptr<RootProgressHandler> CreateNullRootProgressHandler();
// A new object on every call.
std::shared_ptr<DataTransferProgress> CreateNullDataTransferProgress();

}  // namespace AppBackup

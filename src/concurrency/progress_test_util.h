// For tests: a root progress handler that records, in one log, what it and
// every unit handler it makes receive; named handlers can be told to fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "concurrency/progress_handler.h"

namespace AppBackup::Testing {

inline constexpr std::uint32_t kHandlerFailure = 0x00060006;

class ProgressLog {
 public:
  struct Event {
    std::string handler;  // empty for the root handler
    bool finalize = false;
    std::uint32_t steps = 0;
    std::uint32_t total_steps = 0;
    Common::Error error;
  };

  void Add(Event event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  // The steps that `handler` received, in order.
  std::vector<std::uint32_t> Steps(const std::string& handler) {
    std::vector<std::uint32_t> steps;
    for (const Event& event : Events()) {
      if (event.handler == handler && !event.finalize) steps.push_back(event.steps);
    }
    return steps;
  }
  // The outcomes that `handler` received, in order.
  std::vector<Common::Error> Outcomes(const std::string& handler) {
    std::vector<Common::Error> outcomes;
    for (const Event& event : Events()) {
      if (event.handler == handler && event.finalize) outcomes.push_back(event.error);
    }
    return outcomes;
  }
  // The handler of `name` throws kHandlerFailure from its Finalize.
  void FailFinalize(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    failing_.insert(name);
  }
  bool FinalizeFails(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return failing_.count(name) != 0;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  std::set<std::string> failing_;
};

class RecordingProgressHandler : public RootProgressHandler {
 public:
  RecordingProgressHandler(std::shared_ptr<ProgressLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}

  void SetProgress(std::uint32_t steps, std::uint32_t total_steps) override {
    log_->Add({name_, false, steps, total_steps, Common::Error()});
  }
  void Finalize(const Common::Error& error) override {
    log_->Add({name_, true, 0, 0, error});
    if (log_->FinalizeFails(name_)) Common::ThrowError(Common::Error(kHandlerFailure, ERROR_LOCATION));
  }
  std::unique_ptr<ProgressHandler> CreateUnitProgressHandler(const std::string& name) override {
    return std::make_unique<RecordingProgressHandler>(log_, name);
  }

 private:
  const std::shared_ptr<ProgressLog> log_;
  const std::string name_;
};

// The codes of an error's chain, head first.
inline std::vector<std::uint32_t> ChainCodes(const Common::Error& error) {
  std::vector<std::uint32_t> codes;
  for (Common::Error link = error; link.IsFailure(); link = link.GetReason()) codes.push_back(link.GetCode());
  return codes;
}

}  // namespace AppBackup::Testing

// For tests: collects the errors and texts traced while it is registered.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/trace.h"
#include "common/utf8.h"

namespace AppBackup::Testing {

// Registration lasts exactly as long as the object: tracing gets a plain pointer, so the
// destructor must take it back before the members go. The mutex allows traces to arrive on one
// thread while the test reads on another.
class TraceCapture : public Common::TraceLogic {
 public:
  TraceCapture() { Common::AddTraceLogic(this); }
  ~TraceCapture() override { Common::RemoveTraceLogic(this); }

  void Trace(const char*, std::int32_t level, std::uint32_t, std::uint32_t, const Common::UChar* text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // A null text is stored as an empty one, since a string cannot be built from a null pointer.
    texts_.push_back({level, std::u16string(text ? text : u"")});
  }
  void TraceWithArguments(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                          const Common::UChar* text, const Common::NamedTraceArgument*, std::size_t) override {
    // Keeps the text as passed and drops the arguments. Trace takes the lock; locking here too
    // would deadlock, as std::mutex is not recursive.
    Trace(module, level, facility, number, text);
  }
  void TraceError(const char*, std::int32_t level, const Common::Error& error) override {
    std::lock_guard<std::mutex> guard(mutex_);
    errors_.push_back({level, error});
  }
  bool ReceivesAllLevels() const override { return true; }

  struct TracedError {
    std::int32_t level;
    Common::Error error;
  };
  struct TracedText {
    std::int32_t level;
    std::u16string text;
  };
  // Returns a copy made under the lock, so the caller can walk through it while more errors
  // arrive.
  std::vector<TracedError> Errors() {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }
  std::vector<TracedText> Texts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<TracedError> errors_;
  std::vector<TracedText> texts_;
};

}  // namespace AppBackup::Testing

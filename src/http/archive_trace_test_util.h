// For tests: records every trace line (level, facility, number, 8-bit text)
// while it is registered.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace.h"
#include "common/utf8.h"

namespace ArchiveServer::Testing {

struct TraceLine {
  std::int32_t level;
  std::uint32_t facility;
  std::uint32_t number;
  std::string text;
};

class TraceRecorder : public Common::TraceLogic {
 public:
  // Takes records of `lowest` level and above, as an output at that level.
  explicit TraceRecorder(std::int32_t lowest = INT32_MIN) : lowest_(lowest) { Common::AddTraceLogic(this); }
  ~TraceRecorder() override { Common::RemoveTraceLogic(this); }

  void Trace(const char*, std::int32_t level, std::uint32_t facility, std::uint32_t number,
             const Common::UChar* text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({level, facility, number, Common::WideToAscii(text ? text : u"")});
  }
  void TraceWithArguments(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                          const Common::UChar* text, const Common::NamedTraceArgument*, std::size_t) override {
    Trace(module, level, facility, number, text);
  }
  void TraceError(const char*, std::int32_t, const Common::Error&) override {}
  bool ReceivesAllLevels() const override { return true; }
  bool Takes(const char*, std::int32_t level) const override { return level >= lowest_; }

  std::vector<TraceLine> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // The lines of a facility (the archive layer traces with 0x2A0).
  std::vector<TraceLine> Lines(std::uint32_t facility) {
    std::vector<TraceLine> out;
    for (TraceLine& line : Lines()) {
      if (line.facility == facility) out.push_back(line);
    }
    return out;
  }
  // True when a failed safe assertion with this text was reported.
  bool HasAssertion(const std::string& expression) {
    for (const TraceLine& line : Lines()) {
      if (line.text.find("Assertion failed: " + expression) != std::string::npos) return true;
    }
    return false;
  }

 private:
  const std::int32_t lowest_;
  std::mutex mutex_;
  std::vector<TraceLine> lines_;
};

}  // namespace ArchiveServer::Testing

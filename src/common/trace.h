// The trace interface. The common runtime writes no trace output itself: it
// forwards each call to the trace logics registered with it (the server's
// logging set-up registers one). A process-wide threshold (initially 2,
// information) decides which levels reach logics that do not ask for all.
//
// Levels: 1 debug, 2 information, 3 warning, 4 error, 5 critical error.
// Logics are registered and removed while no other thread traces; trace calls
// from any thread take no lock, so logics must be safe for concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "common/ustring.h"

namespace Common {

enum TraceLevel : std::int32_t {
  kTraceDebug = 1,
  kTraceInformation = 2,
  kTraceWarning = 3,
  kTraceError = 4,
  kTraceCritical = 5,
};

// The value of one named trace argument. Tag 7 is an owned 8-bit text, tag 9
// no value; tags 4, 10 and 11 also own a text.
class TraceArgument {
 public:
  static constexpr std::uint32_t kText = 7;
  static constexpr std::uint32_t kNone = 9;

  TraceArgument() = default;
  explicit TraceArgument(const char* text);
  TraceArgument(const TraceArgument&) = delete;
  TraceArgument& operator=(const TraceArgument&) = delete;
  ~TraceArgument() { Reset(); }
  // Releases an owned text and leaves no value (tag 9).
  void Reset();

  std::uint32_t tag = kNone;
  void* value = nullptr;
  std::uint64_t extra = 0;
};

struct NamedTraceArgument {
  const char* name;
  TraceArgument* argument;
};

class TraceLogic {
 public:
  TraceLogic() = default;
  TraceLogic(const TraceLogic&) = delete;
  TraceLogic& operator=(const TraceLogic&) = delete;
  virtual ~TraceLogic() = default;

  // `module` is an 8-bit name or none.
  virtual void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                     const UChar* text) = 0;
  virtual void TraceWithArguments(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                                  const UChar* text, const NamedTraceArgument* arguments, std::size_t count) = 0;
  virtual void TraceError(const char* module, std::int32_t level, const Error& error) = 0;
  // An 8-bit text of `length` bytes (no terminator needed), each byte the
  // code point of its value; by default widened byte by byte for Trace.
  virtual void TraceBytes(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                          const char* text, std::size_t length);
  // True when the logic wants every call regardless of the threshold.
  virtual bool ReceivesAllLevels() const = 0;
  // Whether the logic would write a record of `module` and `level` anywhere;
  // a logic that cannot tell takes every record.
  virtual bool Takes(const char* /*module*/, std::int32_t /*level*/) const { return true; }
};

// Adding a logic twice has no effect; removing the last one stops all tracing.
void AddTraceLogic(TraceLogic* logic);
void RemoveTraceLogic(TraceLogic* logic);

// Whether a record of `module` (or none) and `level` would reach any logic
// that takes it; callers ask before they build a record's text, so that a
// record no one writes costs no formatting.
bool IsTraceEnabled(const char* module, std::int32_t level);

void SetTraceLevel(std::int32_t level);
std::int32_t GetTraceLevel();
// Switches off the local debug copy of traced errors (this platform has none).
void DisableDebugOutput(bool disable);

// 8-bit texts reach the logics through TraceBytes: widened byte by byte,
// unless a logic takes them as they are.
void Trace(std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text);
void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text);
void Trace(std::int32_t level, std::uint32_t facility, std::uint32_t number, const UChar* text);
void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number, const UChar* text);
void TraceWithArguments(std::int32_t level, std::uint32_t facility, std::uint32_t number, const UChar* text,
                        const NamedTraceArgument* arguments, std::size_t count);
void TraceWithArguments(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                        const UChar* text, const NamedTraceArgument* arguments, std::size_t count);
void TraceError(std::int32_t level, const Error& error);
void TraceError(const char* module, std::int32_t level, const Error& error);

// Makes the 8-bit text of one record, asked only when a logic takes it.
class TraceLineMaker {
 public:
  virtual ~TraceLineMaker() = default;
  // The record's text, valid while the maker lives.
  virtual const char* Make() = 0;
};

// Traces the text `maker` makes when a logic takes `level` (one check of the
// level serves both the making and the forwarding); `maker` is not asked
// otherwise. It must not trace itself.
void Trace(std::int32_t level, std::uint32_t facility, std::uint32_t number, TraceLineMaker& maker);

// The same for a callable: `make()` gives the record's text (a const char*
// valid until the call returns) and is called only when a logic takes
// `level`. True when it was called.
template <typename MakeText>
bool TraceMade(std::int32_t level, std::uint32_t facility, std::uint32_t number, MakeText&& make) {
  class Maker final : public TraceLineMaker {
   public:
    explicit Maker(MakeText& make) : make_(make) {}
    const char* Make() override {
      made = true;
      return make_();
    }
    bool made = false;

   private:
    MakeText& make_;
  } maker(make);
  Trace(level, facility, number, maker);
  return maker.made;
}

}  // namespace Common

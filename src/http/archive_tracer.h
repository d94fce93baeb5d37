// Archive tracers: the objects through which an archive session, an archiver
// or a request writes its trace lines. Every line starts with a prefix that
// names whose line it is (an archive, a request) and goes to Common::Trace.
// Tracers are immutable and may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/trace.h"

namespace ArchiveServer {

// The facility the archive layer traces with (that of its error codes).
inline constexpr int kArchiveTraceFacility = 0x2A0;

class Tracer : public Common::NonCopyable {
 public:
  virtual ~Tracer() = default;
  // One line: the prefix, then the printf-formatted message (none when the
  // format is null or empty).
  virtual void Trace(Common::TraceLevel level, int facility, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  // One record: the prefix and message (when a format is given) followed by a
  // line feed, or the prefix ending in a line feed, then the error's text;
  // traced with the facility and number of the error's code.
  virtual void TraceError(Common::TraceLevel level, const Common::Error& error, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
};

// Formats lines into a 4096-byte buffer, only those a trace output takes
// (the level is asked once per line); subclasses give the prefix, which is
// formatted once, at the first line, and copied into every line after it.
class BaseTracer : public Tracer {
 public:
  static constexpr std::size_t kLineSize = 4096;

  void Trace(Common::TraceLevel level, int facility, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void TraceError(Common::TraceLevel level, const Common::Error& error, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  // Writes the prefix ending in `kind` (a blank before a message, a line feed
  // before an error text without message) and answers its length as snprintf
  // does: the length the whole prefix needs, also when the buffer was short.
  // The same for every call (the tracer is immutable).
  virtual int FormatPrefix(char* buffer, std::size_t size, char kind) const = 0;

 private:
  // The prefix as FormatPrefix writes it with the kind ' ' into a line.
  struct Prefix {
    int length = 0;    // FormatPrefix's answer
    std::string text;  // what fits into a line
  };
  const Prefix& GetPrefix() const;
  // Reports a failed assertion when the prefix does not fit into a line.
  void CheckPrefixFits() const;
  // Fills `line` with the prefix and, when the format is not empty, the
  // message; answers the length of the line.
  std::size_t FormatLine(char* line, char kind, const char* format, va_list arguments) const;

  // Set once, under prefixMutex_, then only read. (std::call_once would do,
  // but its first call always ends in a system call, and most tracers live
  // for one request.)
  mutable std::atomic<bool> prefixMade_{false};
  mutable std::mutex prefixMutex_;
  mutable Prefix prefix_;
};

// A tracer whose lines start with "Archive <name>:".
std::unique_ptr<BaseTracer> CreateArchiveTracer(const std::string& archiveName);

}  // namespace ArchiveServer

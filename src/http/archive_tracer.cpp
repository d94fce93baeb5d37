/*
 * Builds prefixed trace lines and gives them to the common trace. Trace and TraceError pass
 * TraceMade a callable that runs only if the level is taken; it calls FormatLine, which copies the
 * prefix cached by GetPrefix and formats the message behind it. The cached prefix is the only
 * state that threads share. CheckPrefixFits runs after TraceMade has returned, since a failed
 * assertion traces too.
 */
#include "http/archive_tracer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/error_format.h"
#include "common/safe_assert.h"
#include "common/trace.h"
#include "common/utf8.h"

namespace ArchiveServer {

const BaseTracer::Prefix& BaseTracer::GetPrefix() const {
  // Pairs with the release store below: a thread that sees true also sees the finished prefix and
  // needs no lock.
  if (prefixMade_.load(std::memory_order_acquire)) return prefix_;
  std::lock_guard<std::mutex> guard(prefixMutex_);
  // Another thread may have made the prefix while this one waited; the mutex already orders the
  // accesses, so relaxed is enough.
  if (!prefixMade_.load(std::memory_order_relaxed)) {
    char line[kLineSize];
    prefix_.length = FormatPrefix(line, kLineSize, ' ');
    if (prefix_.length >= 0)
      prefix_.text.assign(line, std::min(static_cast<std::size_t>(prefix_.length), kLineSize - 1));
    // Must stay after the writes to `prefix_`, which other threads read without the lock once this
    // is set.
    prefixMade_.store(true, std::memory_order_release);
  }
  return prefix_;
}

// `line` must have room for kLineSize bytes.
std::size_t BaseTracer::FormatLine(char* line, char kind, const char* format, va_list arguments) const {
  constexpr std::size_t BuffSize = kLineSize;
  const Prefix& prefix = GetPrefix();
  const int written = prefix.length;
  if (written < 0) {
    line[0] = '\0';
    return 0;
  }
  std::memcpy(line, prefix.text.data(), prefix.text.size());
  if (!(static_cast<unsigned>(written) < BuffSize)) {
    line[BuffSize - 1] = '\0';
    return BuffSize - 1;  // the cut prefix is the whole line
  }
  std::size_t length = static_cast<std::size_t>(written);
  // The cached prefix ends in a blank; replacing that one character lets it serve both kinds,
  // "Archive A1: " becoming "Archive A1:\n".
  if (length > 0) line[length - 1] = kind;
  if (format && *format) {
    const int message = std::vsnprintf(line + length, BuffSize - length, format, arguments);
    // vsnprintf answers the length it needed, not what it wrote: a prefix of 12 and a message of
    // 10000 give 4095, not 10012. A negative answer leaves the prefix alone.
    if (message > 0) length = std::min(BuffSize - 1, length + static_cast<std::size_t>(message));
  }
  line[length] = '\0';
  return length;
}

void BaseTracer::CheckPrefixFits() const {
  constexpr std::size_t BuffSize = kLineSize;
  const int written = GetPrefix().length;
  if (written < 0) return;  // no prefix at all
  SAFE_ASSERT(static_cast<unsigned>(written) < BuffSize);
}

// The lines are made under the common trace's lock, where no assertion may
// trace: the prefix is checked after.
void BaseTracer::Trace(Common::TraceLevel level, int facility, const char* format, ...) {
  char line[kLineSize];
  va_list arguments;
  va_start(arguments, format);
  // Formatting uses up `arguments`, so the callable is good for one run, and va_end has to wait
  // until TraceMade returns.
  const bool made = Common::TraceMade(level, static_cast<std::uint32_t>(facility), 0, [&] {
    FormatLine(line, ' ', format, arguments);
    return line;
  });
  va_end(arguments);
  if (made) CheckPrefixFits();
}

void BaseTracer::TraceError(Common::TraceLevel level, const Common::Error& error, const char* format, ...) {
  const std::uint32_t code = error.GetCode();
  char line[kLineSize];
  // Declared outside the callable because the pointer it returns is read after it has ended.
  std::string text;
  va_list arguments;
  va_start(arguments, format);
  const bool made = Common::TraceMade(level, Common::GetErrorFacility(code), Common::GetErrorNumber(code), [&] {
    if (format && *format) {
      const std::size_t length = FormatLine(line, ' ', format, arguments);
      text.assign(line, length);
      text += '\n';
    } else {
      const std::size_t length = FormatLine(line, '\n', nullptr, arguments);
      text.assign(line, length);
    }
    // Appended to the string, so the line buffer's size does not cut the error text.
    text += Common::WideToAscii(Common::FormatError(error));
    return text.c_str();
  });
  va_end(arguments);
  if (made) CheckPrefixFits();
}

namespace {

class ArchiveTracer final : public BaseTracer {
 public:
  explicit ArchiveTracer(std::string name) : name_(std::move(name)) {}
  int FormatPrefix(char* buffer, std::size_t size, char kind) const override {
    return std::snprintf(buffer, size, "Archive %s:%c", name_.c_str(), kind);
  }

 private:
  const std::string name_;
};

}  // namespace

std::unique_ptr<BaseTracer> CreateArchiveTracer(const std::string& archiveName) {
  return std::make_unique<ArchiveTracer>(archiveName);
}

}  // namespace ArchiveServer

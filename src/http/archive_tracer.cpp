#include "http/archive_tracer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/error_format.h"
#include "common/safe_assert.h"
#include "common/trace.h"
#include "common/utf8.h"

namespace ArchiveServer {

std::size_t BaseTracer::FormatLine(char* line, char kind, const char* format, va_list arguments) const {
  constexpr std::size_t BuffSize = kLineSize;
  const int written = FormatPrefix(line, BuffSize, kind);
  if (written < 0) {
    line[0] = '\0';
    return 0;
  }
  if (!(static_cast<unsigned>(written) < BuffSize)) {
    SAFE_ASSERT(static_cast<unsigned>(written) < BuffSize);
    return BuffSize - 1;  // the cut prefix is the whole line
  }
  std::size_t length = static_cast<std::size_t>(written);
  if (format && *format) {
    const int message = std::vsnprintf(line + length, BuffSize - length, format, arguments);
    if (message > 0) length = std::min(BuffSize - 1, length + static_cast<std::size_t>(message));
  }
  line[length] = '\0';
  return length;
}

void BaseTracer::Trace(Common::TraceLevel level, int facility, const char* format, ...) {
  if (!Common::IsTraceEnabled(nullptr, level)) return;
  char line[kLineSize];
  va_list arguments;
  va_start(arguments, format);
  FormatLine(line, ' ', format, arguments);
  va_end(arguments);
  Common::Trace(level, static_cast<std::uint32_t>(facility), 0, line);
}

void BaseTracer::TraceError(Common::TraceLevel level, const Common::Error& error, const char* format, ...) {
  if (!Common::IsTraceEnabled(nullptr, level)) return;
  const std::uint32_t code = error.GetCode();
  char line[kLineSize];
  std::string text;
  va_list arguments;
  va_start(arguments, format);
  if (format && *format) {
    const std::size_t length = FormatLine(line, ' ', format, arguments);
    text.assign(line, length);
    text += '\n';
  } else {
    const std::size_t length = FormatLine(line, '\n', nullptr, arguments);
    text.assign(line, length);
  }
  va_end(arguments);
  text += Common::WideToAscii(Common::FormatError(error));
  Common::Trace(level, Common::GetErrorFacility(code), Common::GetErrorNumber(code), text.c_str());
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

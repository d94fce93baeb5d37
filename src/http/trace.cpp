/*
 * Formats trace lines and dump texts, and hands the lines to the common trace. Trace and
 * TraceError first ask whether the level is enabled, then write the prefix into one stack buffer
 * and pass the end offset from helper to helper, each appending where the last one stopped. The
 * dump functions build a std::string instead and have no such limit, except for the address in a
 * request line.
 */
#include "http/trace.h"

#include <algorithm>
#include <cstdio>

#include "common/error_format.h"
#include "common/safe_assert.h"
#include "common/trace.h"
#include "http/cookies.h"
#include "http/method.h"

namespace Http {
namespace {

constexpr const char* kModule = "http";

// Formats into buffer[at, size), cut to fit; gives the new end (unchanged on
// a formatting failure).
std::size_t AppendV(char* buffer, std::size_t size, std::size_t at, const char* format, va_list arguments) {
  // The last byte is kept for the terminator: a full buffer has at == size - 1 and takes nothing
  // more. The size must not be 0, or size - 1 would wrap.
  if (at >= size - 1) return at;
  const int written = std::vsnprintf(buffer + at, size - at, format, arguments);
  if (written < 0) {
    // The failed call may have left part of a text, so the terminator is put back at the old end.
    buffer[at] = 0;
    return at;
  }
  // vsnprintf returns the length of the uncut text. With size 10, at 4 and a text of 20
  // characters, 24 is cut to 9, the index of the terminator.
  return std::min(at + static_cast<std::size_t>(written), size - 1);
}

std::size_t Append(char* buffer, std::size_t size, std::size_t at, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
std::size_t Append(char* buffer, std::size_t size, std::size_t at, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  at = AppendV(buffer, size, at, format, arguments);
  va_end(arguments);
  return at;
}

// The prefix into a trace buffer, reported and cut when it does not fit.
std::size_t WritePrefix(char* buffer, char kind, unsigned long long number, const char* name, char last) {
  constexpr std::size_t BuffSize = kTraceBufferSize;
  int written = FormatTracePrefix(buffer, kind, number, name, last);
  if (written < 0) written = 0;
  // The count is that of the uncut prefix, so a very long name can take it past the buffer;
  // without the cut the terminator below would be written outside.
  if (!(static_cast<unsigned>(written) < BuffSize)) {
    Common::SafeAssertFailed("static_cast<unsigned>(written) < BuffSize", __FILE__, __LINE__);
    written = BuffSize - 1;
  }
  buffer[written] = 0;
  return static_cast<std::size_t>(written);
}

}  // namespace

std::uint64_t StringStream::Printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::uint64_t length = PrintfV(format, arguments);
  va_end(arguments);
  return length;
}

template <std::size_t N>
void BufferedStringStream<N>::Grow(int written) {
  // The piece is counted uncut, so the sum may pass the end: with N 128, a length of 5 and a piece
  // of 300, 305 becomes 127.
  length_ = std::min<std::uint64_t>(length_ + static_cast<std::uint64_t>(written), N - 1);
}

template <std::size_t N>
std::uint64_t BufferedStringStream<N>::PrintfV(const char* format, va_list arguments) {
  if (length_ > N - 1) return length_;
  if (*separator_) {
    const int written = std::snprintf(buffer_ + length_, N - length_, "%s", separator_);
    if (written < 0) {
      buffer_[length_] = 0;
      return length_;
    }
    Grow(written);
  }
  // In a full buffer N - length_ is still 1, so vsnprintf writes only the terminator and the
  // length stays at N - 1.
  const int written = std::vsnprintf(buffer_ + length_, N - length_, format, arguments);
  if (written < 0) {
    buffer_[length_] = 0;
    return length_;
  }
  Grow(written);
  return length_;
}

// PrintfV and Grow are defined in this source file alone, so another size needs its own line here
// and an extern line in the header.
template class BufferedStringStream<128>;
template class BufferedStringStream<1024>;

int FormatTracePrefix(char* buffer, char kind, unsigned long long number, const char* name, char last) {
  // With size 0 snprintf only counts: kind 'S', number 42, name "name" and last ' ' measure 11
  // characters.
  const std::size_t size = buffer ? kTraceBufferSize : 0;
  const bool named = name && *name;
  if (named && kind) return std::snprintf(buffer, size, "%c+%llu %s:%c", kind, number, name, last);
  if (named) return std::snprintf(buffer, size, "%s:%c", name, last);
  if (kind) return std::snprintf(buffer, size, "%c+%llu:%c", kind, number, last);
  if (!buffer) return 0;
  buffer[0] = last;
  buffer[1] = 0;
  return 1;
}

void Trace(std::int32_t level, std::uint32_t facility, char kind, unsigned long long number, const char* name,
           const char* format, ...) {
  if (!Common::IsTraceEnabled(kModule, level)) return;
  char buffer[kTraceBufferSize];
  const std::size_t at = WritePrefix(buffer, kind, number, name, ' ');
  if (format && *format) {
    va_list arguments;
    va_start(arguments, format);
    AppendV(buffer, sizeof buffer, at, format, arguments);
    va_end(arguments);
  }
  Common::Trace(kModule, level, facility, 0, buffer);
}

void TraceError(std::int32_t level, char kind, unsigned long long number, const char* name, const Common::Error& error,
                const char* format, ...) {
  if (!Common::IsTraceEnabled(kModule, level)) return;
  char buffer[kTraceBufferSize];
  std::size_t at;
  // Without a message the line feed is the prefix's last character; with one it follows the
  // message. Either way the error's text starts on a new line, unless the message has filled the
  // buffer.
  if (format && *format) {
    at = WritePrefix(buffer, kind, number, name, ' ');
    va_list arguments;
    va_start(arguments, format);
    at = AppendV(buffer, sizeof buffer, at, format, arguments);
    va_end(arguments);
    at = Append(buffer, sizeof buffer, at, "\n");
  } else {
    at = WritePrefix(buffer, kind, number, name, '\n');
  }
  // The error's text, narrowed by keeping the low byte of each unit.
  const Common::UString text = Common::FormatError(error);
  for (const Common::UChar unit : text) {
    // Stops one byte short of the end, which leaves room for the terminator after the loop.
    if (at >= sizeof buffer - 1) break;
    buffer[at++] = static_cast<char>(unit & 0xFF);
  }
  buffer[at] = 0;
  Common::Trace(kModule, level, error.GetFacility(), error.GetNumber(), buffer);
}

std::string FormatRequestLine(std::uint8_t method, const Uri& uri) {
  // Only the address is bounded, at 1023 characters; path, query and fragment are added to the
  // string in full.
  BufferedStringStream<1024> address;
  const UriAuthority authority = uri.GetAuthority();
  if (!authority.Host.empty()) {
    const std::string scheme = uri.GetScheme();
    if (!scheme.empty()) address.Printf("%s://", scheme.c_str());
    // The host is an argument and not the format, so percent signs in it are printed as they
    // stand.
    address.Printf("%s", authority.Host.c_str());
    if (authority.Port != 0) address.Printf(":%d", authority.Port);
  }
  std::string line = MethodName(method);
  line += ' ';
  line += address.Str();
  line += uri.GetPath().Path;
  if (const std::string query = uri.GetQuery(); !query.empty()) line += "?" + query;
  if (const std::string fragment = uri.GetFragment(); !fragment.empty()) line += "#" + fragment;
  return line;
}

std::string DumpRequest(const std::string& line, const std::string& headers, const std::string& body) {
  std::string dump = line;
  if (!headers.empty()) dump += "\n" + headers;
  if (!body.empty()) dump += "\n" + body;
  return dump;
}

std::string DumpResponse(std::uint16_t status, const Headers& headers, const std::string& body, bool showSecrets) {
  std::string headerText;
  HeaderDumper dumper(headerText, showSecrets);
  headers.Visit(dumper);
  char number[32];
  std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(status));
  // The status takes the place of the request line, so 204 without headers and body gives just
  // "204".
  return DumpRequest(number, headerText, body);
}

void HeaderDumper::Visit(const std::string& name, const std::string& value) {
  // The line feed goes before a header, so the text never ends in one. A target that already holds
  // text gets its first header on a new line.
  if (!target_.empty()) target_ += '\n';
  target_ += name;
  target_ += ": ";
  target_ += showSecrets_ ? value : MaskHeaderSecrets(name, value);
}

}  // namespace Http

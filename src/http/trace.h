// The server's own trace lines and the exec-handler mode's dumps. Lines are
// formatted into fixed buffers on the caller's stack (65536 bytes for a trace
// line; texts that do not fit are cut) and traced under the module "http";
// a line no trace output takes is not formatted.
// The helpers keep no state and never raise.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/non_copyable.h"
#include "http/headers.h"
#include "http/uri.h"

namespace Http {

inline constexpr std::size_t kTraceBufferSize = 65536;
inline constexpr std::uint32_t kServerFacility = 0x2A0;

// A printf-style text sink.
class StringStream : public Common::NonCopyable {
 public:
  virtual ~StringStream() = default;
  // Appends and gives the new length.
  std::uint64_t Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual std::uint64_t PrintfV(const char* format, va_list arguments) = 0;
  virtual std::string Str() const = 0;
};

// A bounded sink of N - 1 characters: pieces that do not fit are cut; a
// formatting failure leaves the text as it was. `separator` is written before
// every piece when it is not empty.
template <std::size_t N>
class BufferedStringStream final : public StringStream {
 public:
  explicit BufferedStringStream(const char* separator = "") : separator_(separator ? separator : "") {}
  std::uint64_t PrintfV(const char* format, va_list arguments) override;
  std::string Str() const override { return std::string(buffer_, length_); }

 private:
  // Adds `written` characters of a piece formatted at the end, never beyond N - 1.
  void Grow(int written);
  const char* separator_;
  std::uint64_t length_ = 0;
  char buffer_[N] = {};
};
extern template class BufferedStringStream<128>;
extern template class BufferedStringStream<1024>;

// The trace-line prefix into a kTraceBufferSize buffer: "K+I S:L", "S:L",
// "K+I:L" or "L" (kind K zero or name S empty/null drop their parts). The
// count of characters it takes; 0 for a null buffer when nothing is named.
int FormatTracePrefix(char* buffer, char kind, unsigned long long number, const char* name, char last);

// Traces "prefix message" with module "http", the level and facility, number 0.
void Trace(std::int32_t level, std::uint32_t facility, char kind, unsigned long long number, const char* name,
           const char* format, ...) __attribute__((format(printf, 6, 7)));

// Traces the prefix, the message (when given) and a line feed, then the
// error's text; facility and number come from the error's code.
void TraceError(std::int32_t level, char kind, unsigned long long number, const char* name, const Common::Error& error,
                const char* format, ...) __attribute__((format(printf, 6, 7)));

// "METHOD scheme://host:port/path?query#fragment" (the address only when the
// URI names a host).
std::string FormatRequestLine(std::uint8_t method, const Uri& uri);
// The line, then "\n" and the headers text, then "\n" and the body text (each
// when not empty).
std::string DumpRequest(const std::string& line, const std::string& headers, const std::string& body);
// The status in decimal, then the header lines (HeaderDumper) and the body
// text likewise.
std::string DumpResponse(std::uint16_t status, const Headers& headers, const std::string& body,
                         bool showSecrets = false);

// Appends "name: value" lines to a text, separated by line feeds. Dumps are
// traced: cookie values and credentials are masked (MaskHeaderSecrets)
// unless `showSecrets` asks for the values as they stand.
class HeaderDumper final : public HeaderVisitor {
 public:
  explicit HeaderDumper(std::string& target, bool showSecrets = false) : target_(target), showSecrets_(showSecrets) {}
  void Visit(const std::string& name, const std::string& value) override;

 private:
  std::string& target_;
  const bool showSecrets_;
};

}  // namespace Http

/*
 * Builds the head of an answer and decides how its body is delimited. Both kinds of answer run
 * StartHead, which resets the state of the previous one, then add fields, then EndHead, which
 * closes the head with the empty line. The framing is settled in between, because it can turn
 * keepAlive off and EndHead writes the Connection field from that. The framing and expected length
 * chosen here are what Fits and Complete later measure the body against.
 */
#include "platform/http_engine/response_framing.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace HttpEngine {
namespace {

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII upper case onto lower case: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  // The explicit length 3 keeps the NUL in the set. A CR or LF in a value would end the field
  // early and let the rest pass as another header.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Accepts decimal digits alone: "12x" stops before the end, "+5" and " 5" do not start with a
// digit, and a number beyond 64 bits sets ec.
bool ParseLength(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

void AddField(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

}  // namespace

std::string_view HttpDate() {
  // Month and day names are fixed English, whatever the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The returned view points into this thread's buffer, so a call in a later second overwrites the
  // text it shows.
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    const int n =
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7], parts.tm_mday,
                      kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  return std::string_view(text, length);
}

void ResponseFraming::StartHead(unsigned status) {
  head_.clear();
  head_.reserve(256);
  head_ += "HTTP/1.1 ";
  head_ += std::to_string(status);
  head_ += ' ';
  const std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast gives a text in angle brackets for a status it does not know, which is replaced here.
  head_ += reason.empty() || reason.front() == '<' ? std::string_view("Unknown") : reason;
  head_ += "\r\n";
  framing_ = Framing::None;
  expected_ = 0;
  written_ = 0;
}

// The Connection field where the default does not hold: "close" when the
// connection ends, "keep-alive" when an HTTP/1.0 client asked to keep it.
void ResponseFraming::EndHead(std::uint8_t version, bool keepAlive) {
  if (!keepAlive) {
    AddField(head_, "Connection", "close");
  } else if (version == kHttp10) {
    AddField(head_, "Connection", "keep-alive");
  }
  head_ += "\r\n";
}

// After false the head is only partly built and must not be sent; keepAlive may already have been
// turned off. PrepareStatus can follow, as it starts the head afresh.
bool ResponseFraming::PrepareAnswer(std::uint16_t status, const HeaderList& headers, bool sizeKnown, std::uint64_t size,
                                    std::uint8_t method, std::uint8_t version, bool& keepAlive) {
  using boost::beast::iequals;
  StartHead(status);
  std::optional<std::uint64_t> length;
  bool hasServer = false, hasDate = false;
  for (const auto& [name, value] : headers) {
    if (!IsValidHeader(name, value)) return false;
    // Held back instead of copied, so that the head gets at most one length, and none where the
    // status allows no body.
    if (iequals(name, "Content-Length")) {
      std::uint64_t n;
      if (!ParseLength(value, n)) return false;
      length = n;
      continue;
    }
    // Transfer-Encoding and Connection are written from the framing chosen below, so the handler's
    // own fields are dropped; only "close" has an effect.
    if (iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Connection")) {
      if (iequals(value, "close")) keepAlive = false;
      continue;
    }
    if (iequals(name, "Server")) hasServer = true;
    if (iequals(name, "Date")) hasDate = true;
    AddField(head_, name, value);
  }
  if (!hasDate) AddField(head_, "Date", HttpDate());
  if (!hasServer && !serverName_.empty()) AddField(head_, "Server", serverName_);
  // A length given by the handler takes precedence over the known size.
  if (!length && sizeKnown) length = size;
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (bodyless) {
    framing_ = Framing::None;
  } else if (length) {
    AddField(head_, "Content-Length", std::to_string(*length));
    framing_ = Framing::Length;
    expected_ = *length;
  } else if (version == kHttp11) {
    AddField(head_, "Transfer-Encoding", "chunked");
    framing_ = Framing::Chunked;
  } else {
    // HTTP/1.0 has no chunked coding, so closing the connection is the only mark of the body's
    // end.
    framing_ = Framing::UntilClose;
    keepAlive = false;
  }
  // Comes after the length field is added: a HEAD answer announces the length GET would have, yet
  // Complete holds with nothing written.
  if (method == kMethodHead) framing_ = Framing::None;  // the head alone
  EndHead(version, keepAlive);
  return true;
}

void ResponseFraming::PrepareStatus(unsigned status, std::uint8_t version, bool keepAlive) {
  StartHead(status);
  AddField(head_, "Date", HttpDate());
  AddField(head_, "Content-Length", "0");
  EndHead(version, keepAlive);
}

std::string_view ResponseFraming::ChunkPrefix(std::uint64_t size) {
  // A 64-bit size takes at most 16 hex digits, so the buffer always has room and ec needs no
  // check. A size of 255 gives "ff" and CRLF.
  auto [end, ec] = std::to_chars(chunkPrefix_, chunkPrefix_ + sizeof chunkPrefix_ - 2, size, 16);
  end[0] = '\r';
  end[1] = '\n';
  return std::string_view(chunkPrefix_, static_cast<std::size_t>(end + 2 - chunkPrefix_));
}

}  // namespace HttpEngine

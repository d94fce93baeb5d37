// The framing of an answer: its head (status line, the handler's headers,
// Date, Server, Content-Length or chunked coding, Connection) and the count
// of body bytes against the length the head announced. Internal to the
// engine; holds no socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_engine/http_engine.h"

namespace HttpEngine {

// How an answer's body travels.
enum class Framing { None, Length, Chunked, UntilClose };

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted once per second and thread.
std::string_view HttpDate();

class ResponseFraming {
 public:
  explicit ResponseFraming(std::string serverName) : serverName_(std::move(serverName)) {}

  // The head of a handler's answer to a request with `method` and `version`.
  // False when the handler's headers are unusable (a name that is no token,
  // a value with CR, LF or NUL, a bad Content-Length). Turns `keepAlive` off
  // when the answer or its framing ends the connection.
  [[nodiscard]] bool PrepareAnswer(std::uint16_t status, const HeaderList& headers, bool sizeKnown, std::uint64_t size,
                                   std::uint8_t method, std::uint8_t version, bool& keepAlive);
  // The head of one of the engine's own answers: the status alone, no body.
  void PrepareStatus(unsigned status, std::uint8_t version, bool keepAlive);

  const std::string& Head() const { return head_; }
  Framing Kind() const { return framing_; }

  // Whether `more` body bytes still fit the announced length.
  bool Fits(std::uint64_t more) const { return framing_ != Framing::Length || written_ + more <= expected_; }
  void Count(std::uint64_t written) { written_ += written; }
  // Whether the body sent matches the announced length.
  bool Complete() const { return framing_ != Framing::Length || written_ == expected_; }

  // "size in hex" CRLF, valid until the next call.
  std::string_view ChunkPrefix(std::uint64_t size);
  static constexpr std::string_view kChunkSuffix = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

 private:
  void StartHead(unsigned status);
  void EndHead(std::uint8_t version, bool keepAlive);

  std::string serverName_;
  std::string head_;
  Framing framing_ = Framing::None;
  std::uint64_t expected_ = 0;
  std::uint64_t written_ = 0;
  char chunkPrefix_[24];
};

}  // namespace HttpEngine

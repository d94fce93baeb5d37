// The engine's reading of a request, apart from the socket: parser limits,
// the checks on a parsed head, the answer to a parse error, and the request
// handed to a handler. Internal to the engine (it includes Boost.Beast).
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "platform/http_engine/http_engine.h"

namespace HttpEngine {

// An allocator that leaves the elements a container grows by uninitialised
// (construction with no value is default-initialisation), so that a body
// grown to take the bytes just read writes each byte once, without zeroing it
// first.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// The bytes of a request body as the parser collects them.
using BodyBytes = std::vector<unsigned char, UninitialisedAllocator<unsigned char>>;

// The parser keeps its fields in memory from a resource the caller chooses
// (the connection's arena; the default resource when made without one).
using RequestBody = boost::beast::http::vector_body<unsigned char, UninitialisedAllocator<unsigned char>>;
using RequestParser = boost::beast::http::request_parser<RequestBody, std::pmr::polymorphic_allocator<char>>;

inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kTargetLimit = 4096;

// How many bytes of empty lines (CRLF or a bare LF) start `buffered`; a
// server skips them before a request line.
std::size_t EmptyLinesAtStart(std::string_view buffered);

// A fresh parser in `parser`, its fields in `memory`, with the engine's head
// and body limits (a Content-Length above the body limit fails the head with
// body_limit).
void MakeParser(std::optional<RequestParser>& parser, std::pmr::memory_resource* memory);

// The outcome of a parsed head: status 0 to go on, else the status to answer
// before closing the connection.
struct HeadCheck {
  unsigned status = 0;
  std::uint8_t method = 0;
  std::uint8_t version = kHttp11;
  bool keepAlive = false;
  bool expectContinue = false;  // the client waits for "100 Continue"
  std::string_view path;        // the raw target up to "?"
};
HeadCheck CheckHead(const RequestParser& parser);

// The status to answer for a read error, or 0 to close without answering.
unsigned StatusForReadError(const boost::system::error_code& error);

// Fills `request` with the finished request, its body moved out of the
// parser; the strings and the header list of the previous request are reused.
// Header names come with each word capitalised ("cookie" becomes "Cookie",
// "x-a-b" "X-A-B", "WWW-Authenticate" "Www-Authenticate").
void FillRequest(RequestParser& parser, const HeadCheck& head, const PeerAddress& peer, bool secure, Request& request);

}  // namespace HttpEngine

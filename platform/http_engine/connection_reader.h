// A connection's reading of its requests from the socket: waits (idle
// time-out) for the first byte of a request, skips empty lines before the
// request line, parses the head (header time-out) with RequestReader's
// limits and checks, answers "100 Continue" when asked, and reads the body
// (I/O time-out) until the request is whole. A part of the connection (its
// CRTP base, as in the Beast server examples), run on its context. Internal
// to the engine (it includes Boost.Beast).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

// GCC 12 warns falsely, once the connection's parsing is inlined (as in the
// sanitizer builds), that Beast's parser returns an uninitialised optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "platform/http_engine/block_cache.h"
#include "platform/http_engine/loop_clock.h"
#include "platform/http_engine/request_reader.h"
#include "platform/http_engine/ring_ops.h"
#include "platform/http_engine/socket_read.h"
#include "platform/http_engine/timeouts.h"

namespace HttpEngine {

// `Connection` gives its stream, lowest socket, ring, idle queue, deadlines,
// the number of requests it has handed out, the request's method, version
// and keep-alive (which the reader sets from the head), its route
// (Route), and what follows a read: Dispatch once the request is whole,
// SendStatus for a refused one, CloseNow on failure.
template <class Connection, bool kSecure>
class ConnectionReader {
 protected:
  using error_code = boost::system::error_code;
  static constexpr std::size_t kLargeBodyRead = 64 * 1024;  // the most Beast reads at once

  // Waits (idle time-out) for the first byte of a request, then reads its head.
  void ReadRequest() {
    parser_.reset();
    arena_.release();  // nothing made from it outlives the parser
    MakeParser(parser_, &arena_);
    bodyReads_ = 0;
    headStarted_ = false;
    Self().SetDeadline(EngineTimeouts().idle);
    if (buffer_.size() > 0) return ParseHeader();
    ReadFirstBytes();
  }

  // The request just read whole, its body moved out of the parser; lent to
  // its handler until the next ReadRequest.
  Request& TakeRequest(const PeerAddress& peer) {
    FillRequest(*parser_, head_, peer, kSecure, record_);
    parser_.reset();
    // An idle connection keeps only a small read buffer.
    if (buffer_.capacity() > kLargeBodyRead / 2 && buffer_.size() == 0) buffer_.shrink_to_fit();
    return record_;
  }

  // Cancels a read of the next request that waits in `ring`.
  void CancelRingRead(Ring& ring) { ring.Cancel(ringRead_); }

  // Bytes read after the request in hand (or, while closing, not read away).
  boost::beast::basic_flat_buffer<CachedAllocator<char>> buffer_;  // its first 4 KiB from the thread's cache

 private:
  Connection& Self() { return static_cast<Connection&>(*this); }

  // Reads before the request line, under the idle time-out; meanwhile the
  // connection is idle.
  void ReadFirstBytes() {
    Connection& connection = Self();
    connection.idle_.Join(connection, LoopClock::Now());
    if constexpr (kSecure) {
      connection.stream_.async_read_some(
          buffer_.prepare(4096),
          [self = connection.shared_from_this()](error_code ec, std::size_t n) { self->OnFirstBytes(ec, n); });
    } else {
      // Through the ring when the request has likely arrived (the reads'
      // tries have been finding bytes): the recv then costs no system call
      // of its own. Otherwise the read waits for epoll, which is cheaper
      // than a receive that waits in the ring. A new connection's first
      // request has usually arrived by the time it is accepted, and a recv
      // that tries at once serves it best.
      if (connection.ring_ && connection.requests_ > 0 && firstBytes_.TriesNext()) {
        ringRead_.Start(
            *connection.ring_, connection.Lowest().native_handle(), buffer_.prepare(4096),
            connection.shared_from_this(),
            [](void* owner, const error_code& ec, std::size_t n) {
              auto* reader = static_cast<ConnectionReader*>(owner);
              reader->firstBytes_.NoteTry(reader->ringRead_.AtOnce());
              reader->OnFirstBytes(ec, n);
            },
            this);
      } else {
        firstBytes_.Start(
            connection.stream_, buffer_.prepare(4096), connection.shared_from_this(),
            [](void* owner, const error_code& ec, std::size_t n) {
              static_cast<ConnectionReader*>(owner)->OnFirstBytes(ec, n);
            },
            this);
      }
    }
  }

  void OnFirstBytes(error_code ec, std::size_t n) {
    Connection& connection = Self();
    connection.idle_.Leave(connection);
    connection.DropRetiredAnswer();  // no caller of the last answer is left
    // Closed meanwhile (a ring read may bring bytes that came before the close).
    if (ec || !connection.Lowest().is_open()) return connection.CloseNow();
    buffer_.commit(n);
    ParseHeader();
  }

  // Parses what is buffered; reads from the socket only when the head is not
  // complete yet. Empty lines before the request line are skipped.
  void ParseHeader() {
    if (!headStarted_) {
      const std::string_view buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t skipped = EmptyLinesAtStart(buffered);
      buffer_.consume(skipped);
      if (buffer_.size() == 0 || (buffered.size() - skipped == 1 && buffered.back() == '\r')) {
        return ReadFirstBytes();
      }
      headStarted_ = true;
    }
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != boost::beast::http::error::need_more) return OnHeader(ec);
    if (parser_->is_header_done()) return OnHeader({});
    ReadHeader();
  }

  void ReadHeader() {
    if (const error_code ended = MissedEnd()) return OnHeader(ended);
    Connection& connection = Self();
    connection.SetDeadline(EngineTimeouts().header);
    boost::beast::http::async_read_header(
        connection.stream_, buffer_, *parser_,
        [self = connection.shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    Connection& connection = Self();
    head_ = CheckHead(*parser_);
    connection.method_ = head_.method;
    connection.version_ = head_.version;
    connection.keepAlive_ = head_.keepAlive;
    if (head_.status) return connection.SendStatus(head_.status, true);
    if (!connection.Route(head_.path)) return connection.SendStatus(404, !parser_->is_done());
    if (head_.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      connection.SetDeadline(EngineTimeouts().io);
      boost::asio::async_write(connection.stream_, boost::asio::buffer(kContinue.data(), kContinue.size()),
                               [self = connection.shared_from_this()](error_code ec, std::size_t) {
                                 if (ec) return self->CloseNow();
                                 self->ReadBody();
                               });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (!parser_->is_done() && buffer_.size() > 0) {
      error_code ec;
      parser_->eager(true);
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != boost::beast::http::error::need_more) return OnReadError(ec);
    }
    Connection& connection = Self();
    if (parser_->is_done()) return connection.Dispatch();
    if (const auto left = parser_->content_length_remaining()) return ReadKnownBody(*left);
    // A chunked body goes through Beast, which reads as much as the buffer
    // holds: a body that one read of the head's buffer did not bring in full
    // is read in large pieces from then on, rather than in the few KiB a
    // request head needs.
    if (bodyReads_++ > 0 && buffer_.capacity() < kLargeBodyRead) buffer_.reserve(kLargeBodyRead);
    if (const error_code ended = MissedEnd()) return OnReadError(ended);
    connection.SetDeadline(EngineTimeouts().io);
    boost::beast::http::async_read_some(connection.stream_, buffer_, *parser_,
                                        [self = connection.shared_from_this()](error_code ec, std::size_t) {
                                          if (ec) return self->OnReadError(ec);
                                          self->ReadBody();
                                        });
  }

  // The rest of a body of known length, `left` bytes after those the parser
  // has taken, goes from the socket straight into the request's bytes (no
  // copy out of the read buffer). Each read takes at most kLargeBodyRead, as
  // Beast's do: a larger one holds the socket's lock longer, and the packets
  // that arrive meanwhile are then processed on this thread instead of the
  // sender's.
  void ReadKnownBody(std::uint64_t left) {
    BodyBytes& body = parser_->get().body();
    bodyFilled_ = body.size();
    body.resize(bodyFilled_ + static_cast<std::size_t>(left));  // left uninitialised: each byte is written once
    ReadMoreBody();
  }

  void ReadMoreBody() {
    if (const error_code ended = MissedEnd()) return OnReadError(ended);
    Connection& connection = Self();
    BodyBytes& body = parser_->get().body();
    connection.SetDeadline(EngineTimeouts().io);
    connection.stream_.async_read_some(
        boost::asio::buffer(body.data() + bodyFilled_, std::min(body.size() - bodyFilled_, kLargeBodyRead)),
        [self = connection.shared_from_this()](error_code ec, std::size_t n) { self->OnBodyBytes(ec, n); });
  }

  void OnBodyBytes(error_code ec, std::size_t n) {
    // A body cut short by the end of the stream closes, as Beast's partial_message does.
    if (ec) return OnReadError(ec);
    bodyFilled_ += n;
    if (bodyFilled_ < parser_->get().body().size()) return ReadMoreBody();
    Self().Dispatch();
  }

  // Before a wait for more of the request whose first bytes left the socket
  // marked drained: the end of the stream (or reset) that may have come with
  // them, which raises no edge of its own (see SocketRead).
  error_code MissedEnd() {
    return firstBytes_.TakeDrained() ? PendingEnd(Self().Lowest().native_handle()) : error_code();
  }

  // Answers a request the reader refused, or closes at once.
  void OnReadError(error_code ec) {
    const unsigned status = StatusForReadError(ec);
    status ? Self().SendStatus(status, true) : Self().CloseNow();
  }

  SocketRead firstBytes_;  // the read of a plain connection's next request, without a ring
  RingReceive ringRead_;   // the same through the ring
  // The parser's fields come from the arena, which is reset for each
  // request; a usual head fits its first block, so it costs no allocation.
  alignas(std::max_align_t) std::byte arenaBlock_[2048];
  std::pmr::monotonic_buffer_resource arena_{arenaBlock_, sizeof arenaBlock_};
  std::optional<RequestParser> parser_;
  Request record_;              // the request in hand, lent to its handler
  HeadCheck head_;              // its path points into the parser's message
  unsigned bodyReads_ = 0;      // reads of the request body in hand so far
  std::size_t bodyFilled_ = 0;  // a body of known length: its bytes read so far
  bool headStarted_ = false;    // a byte of the request line has arrived
};

}  // namespace HttpEngine

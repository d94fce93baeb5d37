// One client connection over a plain or TLS stream, in the manner of the
// Beast server examples: the connection reads a request (RequestReader's
// checks), dispatches it to its route's handler, frames the handler's answer
// (ResponseFraming) and writes the body as the answer hands it pieces
// (AnswerStream), then waits for the next request or closes. Everything runs
// on the connection's single-threaded context, except the Completion and the
// answer's stream, which may be called from any thread and post to it.
// Internal to the engine (it includes Boost.Beast).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// GCC 12 warns falsely, once the connection's parsing is inlined (as in the
// sanitizer builds), that Beast's parser returns an uninitialised optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "platform/http_engine/block_cache.h"
#include "platform/http_engine/client_socket.h"
#include "platform/http_engine/connection_registry.h"
#include "platform/http_engine/engine_error.h"
#include "platform/http_engine/handler_memory.h"
#include "platform/http_engine/idle_connections.h"
#include "platform/http_engine/loop_clock.h"
#include "platform/http_engine/request_reader.h"
#include "platform/http_engine/response_framing.h"
#include "platform/http_engine/ring_ops.h"
#include "platform/http_engine/router.h"
#include "platform/http_engine/socket_read.h"
#include "platform/http_engine/timeouts.h"
#include "platform/http_engine/worker_loads.h"

namespace HttpEngine {

// What the server shares with its connections; connections keep it alive.
struct ServerState {
  HTTP_ServerSettings settings;
  std::unique_ptr<Router> router;
  ConnectionRegistry connections;
  std::unique_ptr<WorkerLoads> loads;  // set once the number of workers is known
  std::unique_ptr<IdleQueues> idle;    // likewise
};

template <class Stream>
class HttpConnection final : public Connection,
                             public IdleConnection,
                             public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  // Each connection lives on one single-threaded context.
  using Strand = boost::asio::io_context::executor_type;

  // `ring`, when not null, is the worker's, for a plain connection's reads
  // of requests and its writes; it outlives the connection's use of it.
  // `idle` is the worker's queue of idle connections, part of `state`.
  template <class... Args>
  HttpConnection(std::shared_ptr<ServerState> state, Strand strand, WorkerLoads::Share share, const PeerAddress& peer,
                 Ring* ring, IdleQueue& idle, Args&&... args)
      : state_(std::move(state)),
        share_(std::move(share)),
        strand_(strand),
        peer_(peer),
        ring_(kSecure ? nullptr : ring),
        idle_(idle),
        stream_(std::forward<Args>(args)...),
        framing_(state_->settings.serverName) {}

  ~HttpConnection() override {
    state_->connections.Remove(this);
    // Queued only while a read holds the connection: here only when its
    // worker has ended with the read pending.
    idle_.Leave(*this);
    // A worker's sockets are its thread's alone (its reactor takes no locks).
    // A connection that ends elsewhere (the last reference to it dropped by
    // the sweep or a stop) with its socket still open hands the socket to its
    // worker to close.
    if (Lowest().is_open() && !strand_.running_in_this_thread()) {
      boost::asio::post(strand_, [socket = std::move(Lowest())] {});
    }
  }

  // Called on the connection's own context (the one that accepted it).
  void Start() {
    state_->connections.Add(this);
    Begin();
  }

  void Abort() override {
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->CloseNow(); });
  }

  std::shared_ptr<Connection> Share() noexcept override { return this->weak_from_this().lock(); }

  void Expire(std::int64_t now) override {
    const std::int64_t deadline = deadline_.load(std::memory_order_relaxed);
    if (deadline != 0 && deadline <= now) Abort();
  }

  // Its place goes to the new client at once: the worker's count of it
  // drops now, not when its pending read has ended.
  void CloseIdle() override {
    const auto hold = this->shared_from_this();
    share_ = WorkerLoads::Share();
    CloseNow();
  }

 private:
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;
  static constexpr bool kSecure = !std::is_same_v<Stream, Socket>;
  static constexpr unsigned char kTlsHandshakeRecord = 0x16;  // the first byte of every ClientHello
  static constexpr std::size_t kLargeBodyRead = 64 * 1024;    // the most Beast reads at once
  static constexpr std::size_t kJoinedWrite = 4096;           // the most bytes a write copies into one buffer

  // The engine's side of one request. A completion that comes while the
  // handler is still being called is picked up when the call returns; a
  // later one is posted to the connection. A connection keeps two exchanges
  // and hands them out in turn, each armed anew for its request: a second,
  // late completion of the previous request finds its exchange completed and
  // is ignored, and a posted completion names its exchange's generation, so
  // that it can never answer a later request.
  class Exchange final : public Completion {
   public:
    // Arms the exchange for a new request; `hold` keeps the connection alive
    // until the answer has reached it.
    void Begin(std::shared_ptr<HttpConnection> hold) {
      hold_ = std::move(hold);
      answer_.reset();
      generation_.fetch_add(1, std::memory_order_relaxed);
      state_.store(kHandling);
      completed_.store(false);
    }
    void Complete(std::unique_ptr<Response> response) override {
      if (completed_.exchange(true)) return;  // a second completion is ignored
      answer_ = std::move(response);
      int expected = kHandling;
      if (state_.compare_exchange_strong(expected, kDone)) return;
      auto connection = std::move(hold_);
      const unsigned generation = generation_.load(std::memory_order_relaxed);
      // The hold moves into the posted call, so that the connection's last
      // reference never drops on the handler's thread.
      const Strand strand = connection->strand_;
      boost::asio::post(strand,
                        [connection = std::move(connection), generation, answer = std::move(answer_)]() mutable {
                          connection->OnComplete(generation, std::move(answer));
                        });
    }
    // After the handler returned: true when it completed meanwhile.
    bool EndHandling() {
      int expected = kHandling;
      return !state_.compare_exchange_strong(expected, kWaiting);
    }
    std::unique_ptr<Response> Answer() { return std::move(answer_); }
    unsigned Generation() const { return generation_.load(std::memory_order_relaxed); }
    // Once the answer has reached the connection.
    void Release() {
      hold_.reset();
      answer_.reset();
    }

   private:
    enum : int { kHandling, kWaiting, kDone };
    std::shared_ptr<HttpConnection> hold_;
    std::atomic<unsigned> generation_{0};
    std::atomic<bool> completed_{true};  // nothing to complete before Begin
    std::atomic<int> state_{kDone};
    std::unique_ptr<Response> answer_;
  };

  // The stream an answer body writes into, and the handler told when the
  // whole body ended.
  class AnswerStream final : public ResponseStream, public BodyHandler {
   public:
    explicit AnswerStream(HttpConnection& connection) : connection_(connection) {}
    // The answer's body holds the connection (bodyHold_) while it writes, so
    // the calls that stay on the connection's thread need no hold of their own.
    void Write(std::span<const Block> blocks, std::shared_ptr<WriteHandler> handler) override {
      const int before = connection_.piecesInFlight_.fetch_add(1);
      if (before >= kPiecesInFlight) {
        connection_.piecesInFlight_.fetch_sub(1);
        boost::asio::post(connection_.strand_, [handler] {
          handler->OnWritten(HTTP_ENGINE_ERROR(kErrorBusy, "Two writes are already in progress."));
        });
        return;
      }
      // Inline only when no earlier piece may still be on its way to the
      // connection's thread, so that pieces start in the order written.
      if (before == 0 && connection_.strand_.running_in_this_thread()) {
        return connection_.WritePiece(blocks, std::move(handler));
      }
      boost::asio::post(connection_.strand_, [self = connection_.shared_from_this(),
                                              blocks = std::vector<Block>(blocks.begin(), blocks.end()),
                                              handler = std::move(handler)]() mutable {
        self->WritePiece(blocks, std::move(handler));
      });
    }
    HTTP_Error Cancel() override {
      boost::asio::post(connection_.strand_, [self = connection_.shared_from_this()] {
        self->broken_ = true;
        self->CloseNow();
      });
      return nullptr;
    }
    void OnBodyWritten(bool success) override {
      if (connection_.strand_.running_in_this_thread() && !connection_.inWriteBody_) {
        return connection_.OnBodyDone(!success);
      }
      boost::asio::post(connection_.strand_,
                        [self = connection_.shared_from_this(), success] { self->OnBodyDone(!success); });
    }

   private:
    HttpConnection& connection_;
  };

  Socket& Lowest() { return boost::beast::get_lowest_layer(stream_); }

  // Time-outs are coarse: the server's sweep aborts a connection whose
  // deadline has passed, and deadlines count from the worker's loop clock,
  // so arming one reads no clock.
  void SetDeadline(const std::atomic<std::chrono::milliseconds::rep>& timeout) {
    deadline_.store(LoopClock::Now() + timeout.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_.store(0, std::memory_order_relaxed); }

  void Begin() {
    if constexpr (kSecure) {
      SetDeadline(EngineTimeouts().header);
      SniffTls();
    } else {
      ReadRequest();
    }
  }

  // Looks at the first byte before the TLS handshake: a client that speaks
  // plain HTTP to the TLS port gets a plain 400 instead of a silent close.
  void SniffTls() {
    idle_.Join(*this, LoopClock::Now());
    Lowest().async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      self->idle_.Leave(*self);
      if (ec) return self->CloseNow();
      unsigned char byte = 0;
      const ssize_t n = ::recv(self->Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->SniffTls();
      if (n <= 0) return self->CloseNow();
      if (byte != kTlsHandshakeRecord) return self->RefusePlainHttp();
      self->stream_.async_handshake(boost::asio::ssl::stream_base::server, [self](error_code ec) {
        if (ec) return self->CloseNow();
        self->ReadRequest();
      });
    });
  }

  void RefusePlainHttp() {
    keepAlive_ = false;
    framing_.PrepareStatus(400, kHttp11, false);
    boost::asio::async_write(Lowest(), boost::asio::buffer(framing_.Head()),
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
                               if (ec) return self->CloseNow();
                               self->SetDeadline(EngineTimeouts().close);
                               error_code ignored;
                               self->Lowest().shutdown(Socket::shutdown_send, ignored);
                               self->Drain();
                             });
  }

  // ---- Reading ----

  // Waits (idle time-out) for the first byte of a request, then reads its head.
  void ReadRequest() {
    parser_.reset();
    arena_.release();  // nothing made from it outlives the parser
    MakeParser(parser_, &arena_);
    requestRead_ = false;
    bodyReads_ = 0;
    headStarted_ = false;
    SetDeadline(EngineTimeouts().idle);
    if (buffer_.size() > 0) return ParseHeader();
    ReadFirstBytes();
  }

  // Reads before the request line, under the idle time-out; meanwhile the
  // connection is idle.
  void ReadFirstBytes() {
    idle_.Join(*this, LoopClock::Now());
    if constexpr (kSecure) {
      stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
        self->OnFirstBytes(ec, n);
      });
    } else {
      // Through the ring when the request has likely arrived (the reads'
      // tries have been finding bytes): the recv then costs no system call
      // of its own. Otherwise the read waits for epoll, which is cheaper
      // than a receive that waits in the ring. A new connection's first
      // request has usually arrived by the time it is accepted, and a recv
      // that tries at once serves it best.
      if (ring_ && requests_ > 0 && firstBytes_.TriesNext()) {
        ringRead_.Start(
            *ring_, Lowest().native_handle(), buffer_.prepare(4096), this->shared_from_this(),
            [](void* self, const error_code& ec, std::size_t n) {
              auto* connection = static_cast<HttpConnection*>(self);
              connection->firstBytes_.NoteTry(connection->ringRead_.AtOnce());
              connection->OnFirstBytes(ec, n);
            },
            this);
      } else {
        firstBytes_.Start(
            stream_, buffer_.prepare(4096), this->shared_from_this(),
            [](void* self, const error_code& ec, std::size_t n) {
              static_cast<HttpConnection*>(self)->OnFirstBytes(ec, n);
            },
            this);
      }
    }
  }

  void OnFirstBytes(error_code ec, std::size_t n) {
    idle_.Leave(*this);
    retired_.reset();  // no caller of the last answer is left
    // Closed meanwhile (a ring read may bring bytes that came before the close).
    if (ec || !Lowest().is_open()) return CloseNow();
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
    SetDeadline(EngineTimeouts().header);
    boost::beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    request_ = CheckHead(*parser_);
    method_ = request_.method;
    version_ = request_.version;
    keepAlive_ = request_.keepAlive;
    if (request_.status) return SendStatus(request_.status, true);
    handler_ = state_->router->Find(request_.path, method_);
    if (!handler_) return SendStatus(404, !parser_->is_done());
    if (request_.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(EngineTimeouts().io);
      boost::asio::async_write(stream_, boost::asio::buffer(kContinue.data(), kContinue.size()),
                               [self = this->shared_from_this()](error_code ec, std::size_t) {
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
    if (parser_->is_done()) return Dispatch();
    // Beast reads as much as the buffer holds: a body that one read of the
    // head's buffer did not bring in full is read in large pieces from then
    // on, rather than in the few KiB a request head needs.
    if (bodyReads_++ > 0 && buffer_.capacity() < kLargeBodyRead) buffer_.reserve(kLargeBodyRead);
    SetDeadline(EngineTimeouts().io);
    boost::beast::http::async_read_some(stream_, buffer_, *parser_,
                                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                                          if (ec) return self->OnReadError(ec);
                                          self->ReadBody();
                                        });
  }

  // Answers a request the reader refused, or closes at once.
  void OnReadError(error_code ec) {
    const unsigned status = StatusForReadError(ec);
    status ? SendStatus(status, true) : CloseNow();
  }

  // ---- Handling ----

  void Dispatch() {
    FillRequest(*parser_, request_, peer_, kSecure, record_);
    parser_.reset();
    requestRead_ = true;
    // An idle connection keeps only a small read buffer.
    if (buffer_.capacity() > kLargeBodyRead / 2 && buffer_.size() == 0) buffer_.shrink_to_fit();
    ClearDeadline();

    exchange_ = &exchanges_[++requests_ % 2];
    exchange_->Begin(this->shared_from_this());
    try {
      job_ = handler_->Handle(record_, *exchange_);
    } catch (...) {
      exchange_->Complete(nullptr);
    }
    record_.body = Block();  // what the handler left of the body goes now
    LoopClock::NewPass();  // the handler may have taken its time
    if (exchange_->EndHandling()) return OnComplete(exchange_->Generation(), exchange_->Answer());
    Watch();
  }

  // While the handler works, notices a client that goes away.
  void Watch() {
    watching_ = true;
    const unsigned generation = ++watchGeneration_;
    Lowest().async_wait(Socket::wait_read, [self = this->shared_from_this(), generation](error_code ec) {
      if (generation != self->watchGeneration_) return;  // an earlier, cancelled watch
      self->watching_ = false;
      if (ec || self->completed_) return;
      char byte;
      const ssize_t n = ::recv(self->Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request is already arriving
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->Watch();
      self->ClientGone();
    });
  }

  void ClientGone() {
    broken_ = true;
    if (!cancelled_) {
      cancelled_ = true;
      if (job_) job_->Cancel();
    }
    CloseNow();
  }

  // ---- Writing ----

  void OnComplete(unsigned generation, std::unique_ptr<Response> response) {
    if (!exchange_ || generation != exchange_->Generation()) return;  // not the request in hand
    completed_ = true;
    if (watching_) {
      watching_ = false;
      ++watchGeneration_;
      error_code ignored;
      Lowest().cancel(ignored);
    }
    job_.reset();
    if (broken_ || !Lowest().is_open()) return Release();
    if (!response) return SendStatus(500, false);
    response_ = std::move(response);
    response_->Headers(answerHeaders_);
    if (!framing_.PrepareAnswer(response_->Status(), answerHeaders_, response_->IsSizeKnown(), response_->Size(),
                                method_, version_, keepAlive_)) {
      response_.reset();
      return SendStatus(500, false);
    }
    headPending_ = true;
    if (framing_.Kind() == Framing::None) return WriteHeadOnly();
    bodyHold_ = this->shared_from_this();  // the body refers to the stream until it is done
    inWriteBody_ = true;
    std::shared_ptr<Job> job;
    bool failed = false;
    try {
      job = response_->WriteBody(answerStream_, answerStream_);
    } catch (...) {
      failed = true;
    }
    inWriteBody_ = false;
    LoopClock::NewPass();
    if (bodyHold_) bodyJob_ = std::move(job);  // unless the body has already ended
    if (failed) answerStream_.OnBodyWritten(false);
  }

  void WriteHeadOnly() {
    headPending_ = false;
    pieceBuffers_.assign(1, boost::asio::buffer(framing_.Head()));
    WriteLast();
  }

  // Writes the last bytes of an answer (pieceBuffers_), then finishes it.
  void WriteLast() {
    JoinSmall(pieceBuffers_);
    SetDeadline(EngineTimeouts().io);
    if (SendAtOnce(pieceBuffers_)) return Finish();
    AsyncWrite(pieceBuffers_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->Finish();
    });
  }

  // Copies a short list of buffers into one (joined_). The kernel sends one
  // buffer (a plain send) for less than a list (sendmsg), and the difference
  // outweighs copying a few KiB. Most answers of an API are a head and a
  // small body; over TLS they make one record instead of two.
  void JoinSmall(std::vector<boost::asio::const_buffer>& buffers) {
    if (buffers.size() < 2 || boost::asio::buffer_size(buffers) > kJoinedWrite) return;
    joined_.clear();
    for (const auto& buffer : buffers) joined_.append(static_cast<const char*>(buffer.data()), buffer.size());
    buffers.assign(1, boost::asio::buffer(joined_));
  }

  // Calls `operation` with `buffers` as Asio takes them best: a single
  // buffer as such (a plain send), a list as a span (sendmsg).
  template <class Operation>
  static decltype(auto) AsBuffers(const std::vector<boost::asio::const_buffer>& buffers, Operation&& operation) {
    if (buffers.size() == 1) return operation(buffers.front());
    return operation(std::span<const boost::asio::const_buffer>(buffers));
  }

  // Writes `buffers` whole, then calls `done`; they stay untouched until then.
  // The write's operation lives in the connection's own memory.
  template <class Done>
  void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, Done&& done) {
    if constexpr (!kSecure) {
      if (ring_) return ringWrite_.Start(*ring_, Lowest().native_handle(), buffers, std::forward<Done>(done));
    }
    AsBuffers(buffers, [&](const auto& sequence) {
      boost::asio::async_write(
          stream_, sequence,
          boost::asio::bind_allocator(HandlerAllocator<void>(writeMemory_), std::forward<Done>(done)));
    });
  }

  // For an answer after which the connection closes, on a plain socket:
  // sends what the socket takes at once and drops it from `buffers`; true
  // when nothing is left. The connection can then close right behind its
  // last byte, before the client reacts to the answer, as a server that
  // writes and closes in one go does; otherwise the client's
  // acknowledgement and end would meet the close and cost the server their
  // handling. Answers on kept-alive connections go through Asio's write,
  // which tries the same send first.
  bool SendAtOnce(std::vector<boost::asio::const_buffer>& buffers) {
    if constexpr (kSecure) {
      return false;
    } else {
      if (keepAlive_) return false;
      error_code ec;
      std::size_t sent = AsBuffers(buffers, [&](const auto& sequence) { return Lowest().send(sequence, 0, ec); });
      if (ec) return false;  // would block, or failed: the async write finds out which
      auto unsent = buffers.begin();
      while (unsent != buffers.end() && sent >= unsent->size()) sent -= (unsent++)->size();
      buffers.erase(buffers.begin(), unsent);
      if (buffers.empty()) return true;
      buffers.front() += sent;
      return false;
    }
  }

  // Ends one of the pieces in flight and tells its writer.
  void EndPiece(const std::shared_ptr<WriteHandler>& handler, HTTP_Error error) {
    piecesInFlight_.fetch_sub(1);
    handler->OnWritten(error);
  }

  // Fails the piece waiting behind the one on the socket, if any.
  void FailQueuedPiece() {
    if (!queued_.handler) return;
    auto handler = std::move(queued_.handler);
    queued_.blocks.clear();
    EndPiece(handler, HTTP_ENGINE_ERROR(kErrorWrite, "The connection is closed."));
  }

  // One piece of the body, framed: the head before the first piece, each
  // piece a chunk when the answer is chunked. While a piece is on the socket
  // the next one waits (kPiecesInFlight bounds them) and starts as soon as
  // the first is written, before its writer is told, so that the socket
  // does not drain while the body prepares its next piece.
  // The blocks are copied (their bytes shared) into the connection's own
  // lists, which keep their storage from piece to piece.
  void WritePiece(std::span<const Block> blocks, std::shared_ptr<WriteHandler> handler) {
    if (writing_) {
      queued_.blocks.assign(blocks.begin(), blocks.end());
      queued_.handler = std::move(handler);
      return;
    }
    // Told later: a piece that follows one just written fails after the
    // writer of that one has heard of its success.
    auto fail = [&](std::uint32_t number, const char* text) {
      broken_ = true;
      CloseNow();
      boost::asio::post(strand_, [self = this->shared_from_this(), handler, number, text] {
        self->EndPiece(handler, HTTP_ENGINE_ERROR(number, text));
      });
    };
    std::uint64_t total = 0;
    for (const Block& block : blocks) total += block.size;
    if (total == 0 && !headPending_ && !broken_) {
      return EndPiece(handler, nullptr);  // nothing to send, even once the answer closed the socket
    }
    if (broken_ || !response_ || !Lowest().is_open()) return fail(kErrorWrite, "The connection is closed.");
    if (!framing_.Fits(total)) return fail(kErrorLength, "The body is longer than its Content-Length.");
    std::vector<boost::asio::const_buffer>& buffers = pieceBuffers_;
    buffers.clear();
    if (headPending_) buffers.emplace_back(boost::asio::buffer(framing_.Head()));
    headPending_ = false;
    const bool chunk = framing_.Kind() == Framing::Chunked && total > 0;
    if (chunk) buffers.emplace_back(boost::asio::buffer(framing_.ChunkPrefix(total)));
    for (const Block& block : blocks) {
      if (block.size > 0) buffers.emplace_back(block.data.get(), static_cast<std::size_t>(block.size));
    }
    if (chunk) buffers.emplace_back(boost::asio::buffer(ResponseFraming::kChunkSuffix));
    JoinSmall(buffers);
    SetDeadline(EngineTimeouts().io);
    if (SendAtOnce(buffers)) {
      framing_.Count(total);
      ClearDeadline();
      // A body of announced length that is now whole ends the connection.
      if (framing_.Kind() == Framing::Length && framing_.Complete()) CloseAfterAnswer();
      // The writer hears later, as from an asynchronous write.
      boost::asio::post(strand_, [self = this->shared_from_this(), handler = std::move(handler)] {
        self->EndPiece(handler, nullptr);
      });
      return;
    }
    // Their bytes stay alive until written.
    if (blocks.data() != onSocket_.data()) onSocket_.assign(blocks.begin(), blocks.end());
    writing_ = true;
    AsyncWrite(
        buffers, [self = this->shared_from_this(), handler = std::move(handler), total](error_code ec, std::size_t) {
          self->writing_ = false;
          self->onSocket_.clear();
          if (ec) {
            self->broken_ = true;
            self->CloseNow();
            self->EndPiece(handler, HTTP_ENGINE_ERROR(kErrorWrite, ec.message()));
            return self->FailQueuedPiece();
          }
          self->framing_.Count(total);
          if (self->queued_.handler) {
            // The waiting piece's blocks move to the socket's list, and the
            // queue keeps the emptied list for the piece after.
            self->onSocket_.swap(self->queued_.blocks);
            self->WritePiece(self->onSocket_, std::move(self->queued_.handler));
            if (!self->writing_) self->onSocket_.clear();  // it ended without waiting for the socket
          } else {
            self->ClearDeadline();  // the body may take its time for the next piece
          }
          self->EndPiece(handler, nullptr);
        });
  }

  void OnBodyDone(bool failed) {
    auto hold = std::move(bodyHold_);
    bodyJob_.reset();
    if (failed || broken_ || !framing_.Complete()) {
      broken_ = true;
      // A body that fails before its first piece still sends the head: the
      // client learns the answer and then sees its body cut short.
      if (headPending_ && Lowest().is_open()) {
        headPending_ = false;
        SetDeadline(EngineTimeouts().io);
        boost::asio::async_write(stream_, boost::asio::buffer(framing_.Head()),
                                 [self = this->shared_from_this()](error_code, std::size_t) { self->CloseNow(); });
        return Release();
      }
      CloseNow();
      return Release();
    }
    pieceBuffers_.clear();
    if (headPending_) pieceBuffers_.emplace_back(boost::asio::buffer(framing_.Head()));
    headPending_ = false;
    if (framing_.Kind() == Framing::Chunked) {
      pieceBuffers_.emplace_back(boost::asio::buffer(ResponseFraming::kLastChunk));
    }
    if (pieceBuffers_.empty()) return Finish();
    WriteLast();
  }

  // An answer of the engine's own: status, no body.
  void SendStatus(unsigned status, bool close) {
    if (close) keepAlive_ = false;
    framing_.PrepareStatus(status, version_, keepAlive_);
    WriteHeadOnly();
  }

  // ---- Ending ----

  void Release() {
    // The answer may be the caller of this (its body telling its end), so it
    // is destroyed once the connection waits for its next request.
    retired_ = std::move(response_);
    if (exchange_) exchange_->Release();
    exchange_ = nullptr;
    job_.reset();
    handler_ = nullptr;
  }

  void Finish() {
    Release();
    completed_ = false;
    cancelled_ = false;
    if (!keepAlive_ || broken_) return Shutdown();
    ReadRequest();
  }

  // Closes after the answer: our side first, then what the client still
  // sends is read away, so that unread bytes cannot turn the close into a
  // reset that loses the answer on its way. A request that was read whole
  // with nothing after it leaves nothing to read away: the socket just closes.
  void Shutdown() {
    SetDeadline(EngineTimeouts().close);
    if constexpr (kSecure) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->CloseNow(); });
    } else if (!CloseAfterAnswer()) {
      error_code ignored;
      Lowest().shutdown(Socket::shutdown_send, ignored);
      Drain();
    }
  }

  // Closes the socket of a plain connection at once when its request was read
  // whole and nothing came after it: no byte is left to read away.
  bool CloseAfterAnswer() {
    if (kSecure || !requestRead_ || broken_ || buffer_.size() != 0) return false;
    ClearDeadline();
    error_code ignored;
    Lowest().close(ignored);
    return true;
  }

  void Drain() {
    Lowest().async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->buffer_.clear();
      self->Drain();
    });
  }

  void CloseNow() {
    ClearDeadline();
    if (ring_) {
      ring_->Cancel(ringRead_);
      ring_->Cancel(ringWrite_);
    }
    error_code ignored;
    Lowest().shutdown(Socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }

  std::shared_ptr<ServerState> state_;
  WorkerLoads::Share share_;  // counts the connection for its worker; released before state_
  Strand strand_;
  PeerAddress peer_;
  Ring* ring_;  // null: reads and writes go through Asio
  IdleQueue& idle_;
  Stream stream_;
  std::atomic<std::int64_t> deadline_{0};
  boost::beast::basic_flat_buffer<CachedAllocator<char>> buffer_;  // its first 4 KiB from the thread's cache
  SocketRead firstBytes_;  // the read of a plain connection's next request, without a ring
  RingReceive ringRead_;   // the same through the ring
  // The parser's fields come from the arena, which is reset for each
  // request; a usual head fits its first block, so it costs no allocation.
  alignas(std::max_align_t) std::byte arenaBlock_[2048];
  std::pmr::monotonic_buffer_resource arena_{arenaBlock_, sizeof arenaBlock_};
  std::optional<RequestParser> parser_;
  Request record_;  // the request in hand, lent to its handler
  bool headStarted_ = false;  // a byte of the request line has arrived
  bool requestRead_ = false;  // the request in hand was read whole

  HeadCheck request_;  // its path points into the parser's message
  std::uint8_t method_ = kMethodGet;
  std::uint8_t version_ = kHttp11;
  bool keepAlive_ = true;
  Handler* handler_ = nullptr;
  Exchange exchanges_[2];
  Exchange* exchange_ = nullptr;  // the request in hand's
  std::uint64_t requests_ = 0;
  std::shared_ptr<Job> job_;
  bool watching_ = false;
  unsigned watchGeneration_ = 0;
  bool completed_ = false;
  bool cancelled_ = false;
  bool broken_ = false;

  std::unique_ptr<Response> response_;
  std::unique_ptr<Response> retired_;
  HeaderList answerHeaders_;  // the answer's headers, as it gave them
  ResponseFraming framing_;
  bool inWriteBody_ = false;
  unsigned bodyReads_ = 0;  // reads of the request body in hand so far
  bool headPending_ = false;
  // Body pieces: one on the socket and one waiting behind it at most.
  static constexpr int kPiecesInFlight = 2;
  struct QueuedPiece {
    std::vector<Block> blocks;
    std::shared_ptr<WriteHandler> handler;  // null when no piece waits
  };
  std::atomic<int> piecesInFlight_{0};  // accepted by Write and not yet told
  bool writing_ = false;                // a piece is on the socket
  std::vector<Block> onSocket_;         // the blocks of the piece on the socket
  std::vector<boost::asio::const_buffer> pieceBuffers_;  // its buffers, framing included
  std::string joined_;                                   // their bytes, when JoinSmall copied them
  HandlerMemory writeMemory_;                            // for the operation of the write in flight
  RingSend ringWrite_;                                   // the write in flight, through the ring
  QueuedPiece queued_;
  AnswerStream answerStream_{*this};
  std::shared_ptr<Job> bodyJob_;
  std::shared_ptr<HttpConnection> bodyHold_;
};

}  // namespace HttpEngine

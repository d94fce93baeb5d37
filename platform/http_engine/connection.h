// One client connection over a plain or TLS stream, split as the Beast
// server examples split a session: the TLS detector (tls_detector.h) looks at
// the first byte on the TLS port, the reader (connection_reader.h) reads a
// request, the connection dispatches it to its route's handler through a
// HandlerExchange, and the writer (answer_writer.h) frames and writes the
// handler's answer; then the connection waits for the next request or
// closes. The connection's lifecycle (this file) owns the socket, the
// deadline and the state, and joins the parts. Everything runs on the
// connection's single-threaded context, except the Completion and the
// answer's stream, which may be called from any thread and post to it.
// Internal to the engine (it includes Boost.Beast).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/http_engine/answer_writer.h"
#include "platform/http_engine/client_socket.h"
#include "platform/http_engine/connection_reader.h"
#include "platform/http_engine/connection_registry.h"
#include "platform/http_engine/handler_exchange.h"
#include "platform/http_engine/idle_connections.h"
#include "platform/http_engine/loop_clock.h"
#include "platform/http_engine/ring.h"
#include "platform/http_engine/router.h"
#include "platform/http_engine/timeouts.h"
#include "platform/http_engine/tls_detector.h"
#include "platform/http_engine/worker_inbox.h"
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

// Where a connection is with the request in hand.
enum class ConnectionState : std::uint8_t {
  Reading,    // waiting for a request or reading it; the engine's own answers
              // to a request refused before its end are written in this state
  Handling,   // the request was read whole and its handler works on it
  Answering,  // the handler answered; its answer is being written
  Broken,     // the client went away or a write failed: nothing more is
              // written, and the connection closes (this state is the last)
};

// Whether a connection's stream is TLS over its socket.
template <class Stream>
inline constexpr bool kTlsStream = !std::is_same_v<Stream, Socket>;

// A connection's socket and what it shares with its server. The connection's
// first base: built before its reader and writer, and destroyed after them
// (an answer or a request may refer to its route's handler, which the
// server's state keeps).
template <class Stream>
struct ConnectionBasis {
  using Strand = boost::asio::io_context::executor_type;

  template <class... Args>
  ConnectionBasis(std::shared_ptr<ServerState> state, Strand strand, WorkerInbox& inbox, WorkerLoads::Share share,
                  const PeerAddress& peer, Ring* ring, IdleQueue& idle, Args&&... args)
      : server_(std::move(state)),
        share_(std::move(share)),
        strand_(strand),
        inbox_(inbox),
        peer_(peer),
        ring_(ring),
        idle_(idle),
        stream_(std::forward<Args>(args)...) {}

  // Runs `call` on the worker's thread, later: from another thread through
  // the worker's inbox, from the worker's own through its context's queue
  // (which takes no lock and wakes no one there). Calls posted from one
  // thread run in the order posted.
  template <class Call>
  void PostToWorker(Call&& call) {
    if (strand_.running_in_this_thread()) return boost::asio::post(strand_, std::forward<Call>(call));
    inbox_.Post(std::forward<Call>(call));
  }

  std::shared_ptr<ServerState> server_;
  WorkerLoads::Share share_;  // counts the connection for its worker; released before server_
  Strand strand_;
  WorkerInbox& inbox_;  // the worker's; outlives the connection's use of it
  PeerAddress peer_;
  Ring* ring_;  // null: reads and writes go through Asio
  IdleQueue& idle_;
  Stream stream_;
  std::atomic<std::int64_t> deadline_{0};
};

template <class Stream>
class HttpConnection final : public Connection,
                             public IdleConnection,
                             public std::enable_shared_from_this<HttpConnection<Stream>>,
                             private ConnectionBasis<Stream>,
                             private TlsDetector<HttpConnection<Stream>>,
                             private ConnectionReader<HttpConnection<Stream>, kTlsStream<Stream>>,
                             private AnswerWriter<HttpConnection<Stream>, kTlsStream<Stream>> {
 public:
  // Each connection lives on one single-threaded context.
  using Strand = boost::asio::io_context::executor_type;

  // `ring`, when not null, is the worker's, for a plain connection's reads
  // of requests and its writes; it outlives the connection's use of it.
  // `idle` is the worker's queue of idle connections, part of `state`.
  template <class... Args>
  HttpConnection(std::shared_ptr<ServerState> state, Strand strand, WorkerInbox& inbox, WorkerLoads::Share share,
                 const PeerAddress& peer, Ring* ring, IdleQueue& idle, Args&&... args)
      : Basis(std::move(state), strand, inbox, std::move(share), peer, kSecure ? nullptr : ring, idle,
              std::forward<Args>(args)...),
        Writer(Basis::server_->settings.serverName) {}

  ~HttpConnection() override {
    server_->connections.Remove(this);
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
    server_->connections.Add(this);
    if constexpr (kSecure) {
      this->DetectTls();
    } else {
      this->ReadRequest();
    }
  }

  void Abort() override {
    this->PostToWorker([self = this->shared_from_this()] { self->CloseNow(); });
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
  static constexpr bool kSecure = kTlsStream<Stream>;
  using Basis = ConnectionBasis<Stream>;
  using Basis::PostToWorker;
  using Basis::server_, Basis::share_, Basis::strand_, Basis::peer_, Basis::ring_, Basis::idle_, Basis::stream_,
      Basis::deadline_;
  using Detector = TlsDetector<HttpConnection>;
  using Reader = ConnectionReader<HttpConnection, kSecure>;
  using Writer = AnswerWriter<HttpConnection, kSecure>;
  using Exchange = HandlerExchange<HttpConnection>;
  friend Detector;
  friend Reader;
  friend Writer;
  friend Exchange;

  Socket& Lowest() { return boost::beast::get_lowest_layer(stream_); }

  // Time-outs are coarse: the server's sweep aborts a connection whose
  // deadline has passed, and deadlines count from the worker's loop clock,
  // so arming one reads no clock.
  void SetDeadline(const std::atomic<std::chrono::milliseconds::rep>& timeout) {
    deadline_.store(LoopClock::Now() + timeout.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_.store(0, std::memory_order_relaxed); }

  bool Broken() const { return state_ == ConnectionState::Broken; }
  void Break() { state_ = ConnectionState::Broken; }

  // ---- Handling ----

  // The handler of the request whose head was just read; false when no
  // route takes it.
  bool Route(std::string_view path) {
    handler_ = server_->router->Find(path, method_);
    return handler_ != nullptr;
  }

  void ReadRequest() {
    state_ = ConnectionState::Reading;
    Reader::ReadRequest();
  }

  void Dispatch() {
    Request& request = this->TakeRequest(peer_);
    state_ = ConnectionState::Handling;
    ClearDeadline();

    exchange_ = &exchanges_[++requests_ % 2];
    exchange_->Begin(this->shared_from_this());
    try {
      job_ = handler_->Handle(request, *exchange_);
    } catch (...) {
      exchange_->Complete(nullptr);
    }
    request.body = Block();  // what the handler left of the body goes now
    LoopClock::NewPass();    // the handler may have taken its time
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
      if (ec || self->state_ == ConnectionState::Answering) return;
      char byte;
      const ssize_t n = ::recv(self->Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request is already arriving
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->Watch();
      self->ClientGone();
    });
  }

  // The client of the request in hand went away (at most once: the
  // connection then closes): its job is cancelled.
  void ClientGone() {
    Break();
    if (job_) job_->Cancel();
    CloseNow();
  }

  void OnComplete(unsigned generation, std::unique_ptr<Response> response) {
    if (!exchange_ || generation != exchange_->Generation()) return;  // not the request in hand
    if (!Broken()) state_ = ConnectionState::Answering;
    if (watching_) {
      watching_ = false;
      ++watchGeneration_;
      error_code ignored;
      Lowest().cancel(ignored);
    }
    job_.reset();
    if (Broken() || !Lowest().is_open()) return Release();
    this->WriteAnswer(std::move(response));
  }

  // ---- Ending ----

  void Release() {
    this->RetireAnswer();
    if (exchange_) exchange_->Release();
    exchange_ = nullptr;
    job_.reset();
    handler_ = nullptr;
  }

  // The answer was written whole.
  void Finish() {
    Release();
    if (!keepAlive_ || Broken()) return Shutdown();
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
      EndSending();
    }
  }

  // Closes the socket of a plain connection at once when its request was read
  // whole and nothing came after it: no byte is left to read away.
  bool CloseAfterAnswer() {
    if (kSecure || state_ != ConnectionState::Answering || this->buffer_.size() != 0) return false;
    ClearDeadline();
    error_code ignored;
    Lowest().close(ignored);
    return true;
  }

  // Ends our side of the connection and reads away what the client still
  // sends, until it closes too (or the deadline set before passes).
  void EndSending() {
    error_code ignored;
    Lowest().shutdown(Socket::shutdown_send, ignored);
    Drain();
  }

  void Drain() {
    Lowest().async_read_some(this->buffer_.prepare(4096),
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
                               if (ec) return self->CloseNow();
                               self->buffer_.clear();
                               self->Drain();
                             });
  }

  void CloseNow() {
    ClearDeadline();
    if (ring_) {
      this->CancelRingRead(*ring_);
      this->CancelRingWrite(*ring_);
    }
    error_code ignored;
    Lowest().shutdown(Socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }

  ConnectionState state_ = ConnectionState::Reading;

  // The request in hand, as its head gave it (the reader sets these).
  std::uint8_t method_ = kMethodGet;
  std::uint8_t version_ = kHttp11;
  bool keepAlive_ = true;

  Handler* handler_ = nullptr;
  Exchange exchanges_[2];
  Exchange* exchange_ = nullptr;  // the request in hand's
  std::uint64_t requests_ = 0;
  std::shared_ptr<Job> job_;
  bool watching_ = false;  // a watch for a client that goes away is pending
  unsigned watchGeneration_ = 0;
};

}  // namespace HttpEngine

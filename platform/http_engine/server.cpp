// The engine's server over Boost.Beast: one strand per connection, requests
// read whole, answers framed by the engine and bodies written piece by piece.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/http_engine/engine_error.h"
#include "platform/http_engine/request_reader.h"
#include "platform/http_engine/router.h"
#include "platform/http_engine/timeouts.h"

namespace HttpEngine {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kStopTimeout = std::chrono::seconds(5);  // workers finishing at stop
bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

bool ParseLength(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string SystemText(const error_code& ec) { return ec.message(); }

class Server;

// What the server needs of a connection at stop.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Abort() = 0;
  // Aborts the connection when its deadline (steady milliseconds) has passed.
  virtual void Expire(std::int64_t now) = 0;
};

std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The server's shared state; connections keep it alive.
struct Shared {
  HTTP_ServerSettings settings;
  std::unique_ptr<Router> router;
  std::mutex mutex;
  std::map<Connection*, std::weak_ptr<Connection>> connections;
};

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // Each connection lives on one single-threaded context.
  using Strand = net::io_context::executor_type;

  template <class... Args>
  Session(std::shared_ptr<Shared> shared, Strand strand, std::string peer, Args&&... args)
      : shared_(std::move(shared)), strand_(strand), peer_(std::move(peer)), stream_(std::forward<Args>(args)...) {}

  ~Session() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->connections.erase(this);
  }

  void Start() {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->connections[this] = this->shared_from_this();
    }
    net::dispatch(strand_, [self = this->shared_from_this()] { self->Begin(); });
  }

  void Abort() override {
    net::post(strand_, [self = this->shared_from_this()] { self->CloseNow(); });
  }

  void Expire(std::int64_t now) override {
    const std::int64_t deadline = deadline_.load(std::memory_order_relaxed);
    if (deadline != 0 && deadline <= now) Abort();
  }

 private:
  static constexpr bool kSecure = !std::is_same_v<Stream, tcp::socket>;

  // The engine's side of one request. A completion that comes while the
  // handler is still being called is picked up when the call returns; a
  // later one is posted to the connection.
  class Exchange final : public Completion {
   public:
    explicit Exchange(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    void Complete(std::unique_ptr<Response> response) override {
      if (completed_.exchange(true)) return;  // a second completion is ignored
      answer_ = std::move(response);
      int expected = kHandling;
      if (state_.compare_exchange_strong(expected, kDone)) return;
      auto session = session_;
      net::post(session->strand_, [session, answer = answer_] { session->OnComplete(answer); });
    }
    // After the handler returned: true when it completed meanwhile.
    bool EndHandling() {
      int expected = kHandling;
      return !state_.compare_exchange_strong(expected, kWaiting);
    }
    std::shared_ptr<Response> Answer() { return std::move(answer_); }

   private:
    enum : int { kHandling, kWaiting, kDone };
    std::shared_ptr<Session> session_;
    std::atomic<bool> completed_{false};
    std::atomic<int> state_{kHandling};
    std::shared_ptr<Response> answer_;
  };

  // The stream an answer body writes into.
  class BodyStream final : public ResponseStream {
   public:
    explicit BodyStream(Session& session) : session_(session) {}
    void Write(std::vector<Block> blocks, std::shared_ptr<WriteHandler> handler) override {
      auto self = session_.shared_from_this();
      if (session_.writeBusy_.exchange(true)) {
        net::post(self->strand_,
                  [handler] { handler->OnWritten(HTTP_ENGINE_ERROR(kErrorBusy, "A write is already in progress.")); });
        return;
      }
      if (self->strand_.running_in_this_thread()) return self->DoWrite(std::move(blocks), std::move(handler));
      net::post(self->strand_, [self, blocks = std::move(blocks), handler]() mutable {
        self->DoWrite(std::move(blocks), std::move(handler));
      });
    }
    HTTP_Error Cancel() override {
      net::post(session_.strand_, [self = session_.shared_from_this()] {
        self->broken_ = true;
        self->CloseNow();
      });
      return nullptr;
    }

   private:
    Session& session_;
  };

  // Told when the whole body ended.
  class BodyDone final : public BodyHandler {
   public:
    explicit BodyDone(Session& session) : session_(session) {}
    void OnBodyWritten(bool success) override {
      auto self = session_.shared_from_this();
      if (self->strand_.running_in_this_thread() && !self->inWriteBody_) return self->OnBodyDone(!success);
      net::post(self->strand_, [self, success] { self->OnBodyDone(!success); });
    }

   private:
    Session& session_;
  };

  enum class Framing { None, Length, Chunked, UntilClose };

  tcp::socket& Lowest() { return beast::get_lowest_layer(stream_); }

  // Time-outs are coarse: the server's sweep aborts a connection whose
  // deadline has passed, so arming one costs a clock read.
  void SetDeadline(const std::atomic<std::chrono::milliseconds::rep>& timeout) {
    deadline_.store(SteadyMilliseconds() + timeout.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_.store(0, std::memory_order_relaxed); }

  void Begin() {
    if constexpr (kSecure) {
      SetDeadline(EngineTimeouts().header);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->CloseNow();
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  // Waits (idle time-out) for the first byte of a request, then reads its head.
  void ReadRequest() {
    parser_.emplace();
    ConfigureParser(*parser_);
    if (buffer_.size() > 0) return ParseHeader();
    SetDeadline(EngineTimeouts().idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->retired_.reset();  // no caller of the last answer is left
      if (ec) return self->CloseNow();
      self->buffer_.commit(n);
      self->ParseHeader();
    });
  }

  // Parses what is buffered; reads from the socket only when the head is not
  // complete yet.
  void ParseHeader() {
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) return OnHeader(ec);
    if (parser_->is_header_done()) return OnHeader({});
    ReadHeader();
  }

  void ReadHeader() {
    SetDeadline(EngineTimeouts().header);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) {
      const unsigned status = StatusForReadError(ec);
      return status ? SendStatus(status, true) : CloseNow();
    }
    request_ = CheckHead(*parser_);
    method_ = request_.method;
    version_ = request_.version;
    keepAlive_ = request_.keepAlive;
    if (request_.status) return SendStatus(request_.status, true);
    handler_ = shared_->router->Find(request_.path, method_);
    if (!handler_) return SendStatus(404, !parser_->is_done());
    if (request_.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(EngineTimeouts().io);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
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
      if (ec && ec != http::error::need_more) {
        const unsigned status = StatusForReadError(ec);
        return status ? SendStatus(status, true) : CloseNow();
      }
    }
    if (parser_->is_done()) return Dispatch();
    SetDeadline(EngineTimeouts().io);
    http::async_read_some(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        const unsigned status = StatusForReadError(ec);
        return status ? self->SendStatus(status, true) : self->CloseNow();
      }
      self->ReadBody();
    });
  }

  void Dispatch() {
    auto request = TakeRequest(*parser_, request_, peer_, kSecure);
    parser_.reset();
    ClearDeadline();

    exchange_ = std::make_shared<Exchange>(this->shared_from_this());
    try {
      job_ = handler_->Handle(std::move(request), *exchange_);
    } catch (...) {
      exchange_->Complete(nullptr);
    }
    if (exchange_->EndHandling()) return OnComplete(exchange_->Answer());
    Watch();
  }

  // While the handler works, notices a client that goes away.
  void Watch() {
    watching_ = true;
    const unsigned generation = ++watchGeneration_;
    Lowest().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), generation](error_code ec) {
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

  void OnComplete(std::shared_ptr<Response> response) {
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
    if (!PrepareHead()) {
      response_.reset();
      return SendStatus(500, false);
    }
    if (framing_ == Framing::None) return WriteHeadOnly();
    bodyHold_ = this->shared_from_this();  // the body refers to the stream until it is done
    inWriteBody_ = true;
    std::shared_ptr<Job> job;
    bool failed = false;
    try {
      job = response_->WriteBody(bodyStream_, bodyDone_);
    } catch (...) {
      failed = true;
    }
    inWriteBody_ = false;
    if (bodyHold_) bodyJob_ = std::move(job);  // unless the body has already ended
    if (failed) bodyDone_.OnBodyWritten(false);
  }

  // Builds the answer's head; false when the handler's headers are unusable.
  bool PrepareHead() {
    const std::uint16_t status = response_->Status();
    const HeaderList headers = response_->Headers();
    std::optional<std::uint64_t> length;
    std::string& head = head_;
    head.clear();
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    head += reason.empty() || reason.front() == '<' ? std::string_view("Unknown") : reason;
    head += "\r\n";
    bool hasServer = false;
    for (const auto& [name, value] : headers) {
      if (!IsValidHeader(name, value)) return false;
      if (EqualsNoCase(name, "Content-Length")) {
        std::uint64_t n;
        if (!ParseLength(value, n)) return false;
        length = n;
        continue;
      }
      if (EqualsNoCase(name, "Transfer-Encoding")) continue;
      if (EqualsNoCase(name, "Connection")) {
        if (beast::iequals(value, "close")) keepAlive_ = false;
        continue;
      }
      if (EqualsNoCase(name, "Server")) hasServer = true;
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    if (!hasServer && !shared_->settings.serverName.empty()) {
      head += "Server: ";
      head += shared_->settings.serverName;
      head += "\r\n";
    }
    if (!length && response_->IsSizeKnown()) length = response_->Size();
    const bool bodyless = status < 200 || status == 204 || status == 304;
    written_ = 0;
    if (bodyless) {
      framing_ = Framing::None;
    } else if (length) {
      head += "Content-Length: ";
      head += std::to_string(*length);
      head += "\r\n";
      framing_ = Framing::Length;
      expected_ = *length;
    } else if (version_ == kHttp11) {
      head += "Transfer-Encoding: chunked\r\n";
      framing_ = Framing::Chunked;
    } else {
      framing_ = Framing::UntilClose;
      keepAlive_ = false;
    }
    if (method_ == 1) framing_ = Framing::None;  // HEAD: the head alone
    if (!keepAlive_) {
      head += "Connection: close\r\n";
    } else if (version_ == kHttp10) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    headPending_ = true;
    return true;
  }

  void WriteHeadOnly() {
    headPending_ = false;
    SetDeadline(EngineTimeouts().io);
    net::async_write(stream_, net::buffer(head_), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->Finish();
    });
  }

  void DoWrite(std::vector<Block> blocks, std::shared_ptr<WriteHandler> handler) {
    auto fail = [&](std::uint32_t number, const char* text) {
      writeBusy_ = false;
      broken_ = true;
      CloseNow();
      handler->OnWritten(HTTP_ENGINE_ERROR(number, text));
    };
    if (broken_ || !response_ || !Lowest().is_open()) {
      return fail(kErrorWrite, "The connection is closed.");
    }
    std::uint64_t total = 0;
    for (const Block& block : blocks) total += block.size;
    if (framing_ == Framing::Length && written_ + total > expected_) {
      return fail(kErrorLength, "The body is longer than its Content-Length.");
    }
    std::vector<net::const_buffer> buffers;
    buffers.reserve(blocks.size() + 3);
    if (headPending_) buffers.emplace_back(head_.data(), head_.size());
    headPending_ = false;
    const bool chunk = framing_ == Framing::Chunked && total > 0;
    if (chunk) {
      auto [end, ec] = std::to_chars(chunkHead_, chunkHead_ + sizeof chunkHead_ - 2, total, 16);
      end[0] = '\r';
      end[1] = '\n';
      buffers.emplace_back(chunkHead_, static_cast<std::size_t>(end + 2 - chunkHead_));
    }
    for (const Block& block : blocks) {
      if (block.size > 0) buffers.emplace_back(block.data.get(), static_cast<std::size_t>(block.size));
    }
    if (chunk) buffers.emplace_back("\r\n", 2);
    if (buffers.empty()) {
      writeBusy_ = false;
      handler->OnWritten(nullptr);
      return;
    }
    SetDeadline(EngineTimeouts().io);
    net::async_write(
        stream_, buffers,
        [self = this->shared_from_this(), blocks = std::move(blocks), handler, total](error_code ec, std::size_t) {
          self->writeBusy_ = false;
          self->ClearDeadline();  // the body may take its time for the next piece
          if (ec) {
            self->broken_ = true;
            self->CloseNow();
            handler->OnWritten(HTTP_ENGINE_ERROR(kErrorWrite, SystemText(ec)));
            return;
          }
          self->written_ += total;
          handler->OnWritten(nullptr);
        });
  }

  void OnBodyDone(bool failed) {
    auto hold = std::move(bodyHold_);
    bodyJob_.reset();
    if (failed || broken_ || (framing_ == Framing::Length && written_ != expected_)) {
      broken_ = true;
      CloseNow();
      return Release();
    }
    std::vector<net::const_buffer> buffers;
    if (headPending_) buffers.emplace_back(head_.data(), head_.size());
    headPending_ = false;
    if (framing_ == Framing::Chunked) buffers.emplace_back("0\r\n\r\n", 5);
    if (buffers.empty()) return Finish();
    SetDeadline(EngineTimeouts().io);
    net::async_write(stream_, buffers, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->Finish();
    });
  }

  // An answer of the engine's own: status, no body.
  void SendStatus(unsigned status, bool close) {
    if (close) keepAlive_ = false;
    head_ = "HTTP/1.1 " + std::to_string(status) + " " +
            std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\nContent-Length: 0\r\n";
    if (!keepAlive_) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    WriteHeadOnly();
  }

  void Release() {
    // The answer may be the caller of this (its body telling its end), so it
    // is destroyed once the connection waits for its next request.
    retired_ = std::move(response_);
    exchange_.reset();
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

  // Closes after the client has read the answer: our side first, then drain.
  void Shutdown() {
    SetDeadline(EngineTimeouts().close);
    if constexpr (kSecure) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->CloseNow(); });
    } else {
      error_code ignored;
      Lowest().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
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
    error_code ignored;
    Lowest().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }

  std::shared_ptr<Shared> shared_;
  Strand strand_;
  std::string peer_;
  Stream stream_;
  std::atomic<std::int64_t> deadline_{0};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::vector_body<unsigned char>>> parser_;

  HeadCheck request_;  // its path points into the parser's message
  std::uint8_t method_ = 0;
  std::uint8_t version_ = kHttp11;
  bool keepAlive_ = true;
  Handler* handler_ = nullptr;
  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<Job> job_;
  bool watching_ = false;
  unsigned watchGeneration_ = 0;
  bool completed_ = false;
  bool cancelled_ = false;
  bool broken_ = false;

  std::shared_ptr<Response> response_;
  std::shared_ptr<Response> retired_;
  bool inWriteBody_ = false;
  std::string head_;
  bool headPending_ = false;
  Framing framing_ = Framing::None;
  std::uint64_t expected_ = 0;
  std::uint64_t written_ = 0;
  std::atomic<bool> writeBusy_{false};
  char chunkHead_[24];
  BodyStream bodyStream_{*this};
  BodyDone bodyDone_{*this};
  std::shared_ptr<Job> bodyJob_;
  std::shared_ptr<Session> bodyHold_;
};

class Server {
 public:
  Server(bool https, std::string address, std::uint16_t port, const HTTP_ServerSettings& settings)
      : https_(https), address_(std::move(address)), port_(port), shared_(std::make_shared<Shared>()) {
    shared_->settings = settings;
  }
  ~Server() {
    if (HTTP_Error error = Stop()) HTTP_DeleteError(error);
    acceptor_.reset();
    sweep_.reset();
    guards_.clear();
    contexts_.clear();  // pending handlers (and the connections they hold) go here
    tls_.reset();
  }

  HTTP_Error Run(std::shared_ptr<RouteTable> routes) {
    if (running_) return HTTP_ENGINE_ERROR(kErrorState, "The server is already running.");
    if (!contexts_.empty()) return HTTP_ENGINE_ERROR(kErrorState, "The server has been stopped.");
    try {
      shared_->router = std::make_unique<Router>(std::move(routes));
    } catch (const std::regex_error& e) {
      return HTTP_ENGINE_ERROR(kErrorState, std::string("A route pattern is not a valid expression: ") + e.what());
    }
    const HTTP_ServerSettings& settings = shared_->settings;
    if (https_ || settings.https) {
      tls_.emplace(ssl::context::tls_server);
      try {
        tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        tls_->use_certificate_chain_file(settings.certificatePath);
        tls_->use_private_key_file(settings.privateKeyPath, ssl::context::pem);
      } catch (const boost::system::system_error& e) {
        tls_.reset();
        return HTTP_ENGINE_ERROR(kErrorTls, std::string("The TLS key or certificate cannot be used: ") + e.what());
      }
    }
    const int workers = settings.workers ? settings.workers : 1;
    // One single-threaded context per worker; connections are spread over them.
    for (int i = 0; i < workers; ++i) {
      contexts_.push_back(std::make_unique<net::io_context>(1));
      guards_.push_back(net::make_work_guard(*contexts_.back()));
    }
    acceptor_.emplace(*contexts_.front());
    try {
      const tcp::endpoint endpoint(net::ip::make_address(address_), port_);
      acceptor_->open(endpoint.protocol());
      acceptor_->set_option(net::socket_base::reuse_address(true));
      acceptor_->bind(endpoint);
      acceptor_->listen(settings.backlog ? static_cast<int>(settings.backlog)
                                         : net::socket_base::max_listen_connections);
      boundPort_ = acceptor_->local_endpoint().port();
    } catch (const boost::system::system_error& e) {
      acceptor_.reset();
      return HTTP_ENGINE_ERROR(
          kErrorListen, "Cannot listen on " + address_ + ":" + std::to_string(port_) + ": " + e.code().message() + ".");
    }
    Accept();
    sweep_.emplace(*contexts_.front());
    Sweep();

    // Workers start with every signal blocked, so signals reach only the
    // thread that waits for them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Work(*contexts_[i]); });
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      running_ = true;
      if (HTTP_Error error = Stop()) HTTP_DeleteError(error);
      return HTTP_ENGINE_ERROR(kErrorThreads, std::string("Cannot start the worker threads: ") + e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    running_ = true;
    return nullptr;
  }

  HTTP_Error Stop() {
    if (!running_) return nullptr;
    running_ = false;
    net::post(acceptor_->get_executor(), [this] {
      error_code ignored;
      acceptor_->close(ignored);
    });
    net::post(sweep_->get_executor(), [this] {
      stopping_ = true;
      sweep_->cancel();
    });
    for (const auto& connection : Connections()) connection->Abort();
    guards_.clear();
    {
      std::unique_lock<std::mutex> lock(workMutex_);
      if (!workDone_.wait_for(lock, kStopTimeout, [this] { return active_ == 0; })) {
        for (auto& context : contexts_) context->stop();
      }
    }
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    boundPort_ = 0;
    return nullptr;
  }

  std::uint16_t Port() const { return running_ ? boundPort_ : 0; }

 private:
  void Work(net::io_context& context) {
    {
      std::lock_guard<std::mutex> lock(workMutex_);
      ++active_;
    }
    for (;;) {
      try {
        context.run();
        break;
      } catch (...) {
        // A handler let an exception escape; the connection it served is
        // lost, the worker goes on.
      }
    }
    std::lock_guard<std::mutex> lock(workMutex_);
    --active_;
    workDone_.notify_all();
  }

  // The live connections; the references are dropped outside the lock, since
  // dropping the last one unregisters the connection.
  std::vector<std::shared_ptr<Connection>> Connections() {
    std::vector<std::shared_ptr<Connection>> live;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    live.reserve(shared_->connections.size());
    for (auto& [raw, weak] : shared_->connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    return live;
  }

  // Once a second, aborts the connections whose deadline has passed.
  void Sweep() {
    sweep_->expires_after(std::chrono::milliseconds(EngineTimeouts().sweep.load()));
    sweep_->async_wait([this](error_code ec) {
      if (ec || stopping_) return;
      const std::int64_t now = SteadyMilliseconds();
      for (const auto& connection : Connections()) connection->Expire(now);
      Sweep();
    });
  }

  void Accept() {
    const auto strand = contexts_[nextContext_++ % contexts_.size()]->get_executor();
    acceptor_->async_accept(strand, [this, strand](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
      if (!ec) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto remote = socket.remote_endpoint(ignored);
        std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        if (tls_) {
          std::make_shared<Session<ssl::stream<tcp::socket>>>(shared_, strand, std::move(peer), std::move(socket),
                                                              *tls_)
              ->Start();
        } else {
          std::make_shared<Session<tcp::socket>>(shared_, strand, std::move(peer), std::move(socket))->Start();
        }
      }
      Accept();
    });
  }

  bool https_;
  std::string address_;
  std::uint16_t port_;
  std::shared_ptr<Shared> shared_;
  std::optional<ssl::context> tls_;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::size_t nextContext_ = 0;  // on the acceptor's thread
  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::steady_timer> sweep_;
  bool stopping_ = false;  // on the sweep's strand
  std::vector<std::thread> threads_;
  std::mutex workMutex_;
  std::condition_variable workDone_;
  int active_ = 0;
  bool running_ = false;
  std::uint16_t boundPort_ = 0;
};

struct Engine {
  bool https = false;
  std::unique_ptr<Server> server;
};

// Start and stop come from one thread; this lock only guards against misuse.
std::mutex g_engineMutex;
std::unique_ptr<Engine> g_engine;

}  // namespace

Timeouts& EngineTimeouts() {
  static Timeouts timeouts;
  return timeouts;
}

}  // namespace HttpEngine

using HttpEngine::g_engine;
using HttpEngine::g_engineMutex;

HTTP_Error HTTP_Initialize(bool https) {
  std::lock_guard<std::mutex> lock(g_engineMutex);
  if (g_engine) return HTTP_ENGINE_ERROR(HttpEngine::kErrorState, "The engine is already initialised.");
  g_engine = std::make_unique<HttpEngine::Engine>();
  g_engine->https = https;
  return nullptr;
}

bool HTTP_Server_Initialize(const char* address, std::uint16_t port, const HTTP_ServerSettings* settings) {
  std::lock_guard<std::mutex> lock(g_engineMutex);
  if (!g_engine || g_engine->server || !address) return false;
  g_engine->server = std::make_unique<HttpEngine::Server>(g_engine->https, address, port,
                                                          settings ? *settings : HTTP_ServerSettings{});
  return true;
}

HTTP_Error HTTP_Server_Run(std::shared_ptr<HttpEngine::RouteTable> routes) {
  std::lock_guard<std::mutex> lock(g_engineMutex);
  if (!g_engine || !g_engine->server) {
    return HTTP_ENGINE_ERROR(HttpEngine::kErrorState, "The server is not initialised.");
  }
  return g_engine->server->Run(std::move(routes));
}

HTTP_Error HTTP_Server_Stop() {
  std::lock_guard<std::mutex> lock(g_engineMutex);
  if (!g_engine || !g_engine->server) return nullptr;
  return g_engine->server->Stop();
}

std::uint16_t HTTP_Server_GetPort() {
  std::lock_guard<std::mutex> lock(g_engineMutex);
  return g_engine && g_engine->server ? g_engine->server->Port() : 0;
}

void HTTP_Server_Uninitialize() {
  std::unique_ptr<HttpEngine::Server> server;
  {
    std::lock_guard<std::mutex> lock(g_engineMutex);
    if (g_engine) server = std::move(g_engine->server);
  }
}

void HTTP_Uninitialize() {
  std::unique_ptr<HttpEngine::Engine> engine;
  {
    std::lock_guard<std::mutex> lock(g_engineMutex);
    engine = std::move(g_engine);
  }
}

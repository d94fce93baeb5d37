// The engine's server: one single-threaded context per worker, each
// accepting connections from the shared listening socket and serving them,
// or handing them to a worker that serves clearly fewer (WorkerLoads); the
// time-out sweep, and the engine's function interface.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/blocked_signals.h"
#include "platform/http_engine/block_cache.h"
#include "platform/http_engine/connection.h"
#include "platform/http_engine/engine_error.h"
#include "platform/http_engine/loop_clock.h"
#include "platform/http_engine/router.h"
#include "platform/http_engine/timeouts.h"
#include "platform/http_engine/worker_inbox.h"
#include "platform/thread_safety.h"

namespace HttpEngine {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kStopTimeout = std::chrono::seconds(5);  // workers finishing at stop
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";  // for TLS 1.2 and 1.3

// Raises the soft open-file limit to the hard one, so that the server can
// hold as many connections as the system allows; gives the soft limit now in
// force.
rlim_t RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// The connection cap for an open-file limit: the limit less a quarter, at
// most 256 descriptors, kept for the files and databases the handlers open,
// less the listening descriptors beyond the first, and less one for each
// worker's ring.
std::size_t DefaultConnectionCap(rlim_t fileLimit, std::size_t listeners, std::size_t workers) {
  const rlim_t limit = fileLimit == RLIM_INFINITY ? rlim_t{1} << 20 : fileLimit;
  const rlim_t reserve = std::min<rlim_t>(limit / 4, 256) + (listeners > 1 ? listeners - 1 : 0) + workers;
  return static_cast<std::size_t>(limit > reserve ? limit - reserve : 1);
}

class Server {
  // One per worker, on that worker's context.
  struct Listener {
    Listener(std::size_t index, net::io_context& context, tcp::acceptor a)
        : index(index), worker(context.get_executor()), acceptor(std::move(a)), pause(context) {}
    std::size_t index;  // of its worker
    net::io_context::executor_type worker;
    tcp::acceptor acceptor;
    net::steady_timer pause;
  };

 public:
  Server(bool https, std::string address, std::uint16_t port, const HTTP_ServerSettings& settings)
      : https_(https), address_(std::move(address)), port_(port), state_(std::make_shared<ServerState>()) {
    state_->settings = settings;
  }
  ~Server() {
    if (HTTP_Error error = Stop()) HTTP_DeleteError(error);
    listeners_.clear();
    sweep_.reset();
    guards_.clear();
    rings_.clear();     // abandons the operations still with the kernel
    inboxes_.clear();   // the calls still queued (and the connections they hold) go here
    contexts_.clear();  // pending handlers (and the connections they hold) go here
    tls_.reset();
  }

  HTTP_Error Run(std::shared_ptr<RouteTable> routes) {
    if (running_) return HTTP_ENGINE_ERROR(kErrorState, "The server is already running.");
    if (!contexts_.empty()) return HTTP_ENGINE_ERROR(kErrorState, "The server has been stopped.");
    try {
      state_->router = std::make_unique<Router>(std::move(routes));
    } catch (const RoutePatternError& e) {
      return HTTP_ENGINE_ERROR(kErrorState, std::string("A route pattern is not a valid expression: ") + e.what());
    }
    const HTTP_ServerSettings& settings = state_->settings;
    if (https_ || settings.https) {
      if (HTTP_Error error = MakeTlsContext()) return error;
    }
    const int workers = settings.workers ? settings.workers : 1;
    // One single-threaded context per worker; connections are spread over
    // them. Only a worker's own thread touches its sockets (other threads
    // post to it), so its reactor does their I/O without locks.
    for (int i = 0; i < workers; ++i) {
      contexts_.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
      guards_.push_back(net::make_work_guard(*contexts_.back()));
    }
    try {
      for (auto& context : contexts_) inboxes_.push_back(std::make_unique<WorkerInbox>(*context));
    } catch (const std::system_error& e) {
      return HTTP_ENGINE_ERROR(kErrorThreads, std::string("Cannot make the workers' inboxes: ") + e.what());
    }
    rings_.resize(contexts_.size());  // each worker opens its own as it starts
    state_->loads = std::make_unique<WorkerLoads>(contexts_.size());
    state_->idle = std::make_unique<IdleQueues>(contexts_.size());
    const rlim_t fileLimit = RaiseFileLimit();
    if (HTTP_Error error = Listen()) return error;
    maxConnections_ = settings.maxConnections ? settings.maxConnections
                                              : DefaultConnectionCap(fileLimit, listeners_.size(), contexts_.size());
    for (Listener& listener : listeners_) Accept(listener);
    sweep_.emplace(*contexts_.front());
    Sweep();

    // Workers start with every signal blocked, so signals reach only the
    // thread that waits for them.
    try {
      const Platform::AllSignalsBlocked blocked;
      for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Work(*contexts_[i], rings_[i]); });
    } catch (const std::system_error& e) {
      running_ = true;
      if (HTTP_Error error = Stop()) HTTP_DeleteError(error);
      return HTTP_ENGINE_ERROR(kErrorThreads, std::string("Cannot start the worker threads: ") + e.what());
    }
    running_ = true;
    return nullptr;
  }

  HTTP_Error Stop() {
    if (!running_) return nullptr;
    running_ = false;
    for (Listener& listener : listeners_) {
      net::post(listener.acceptor.get_executor(), [&listener] {
        error_code ignored;
        listener.acceptor.close(ignored);
        listener.pause.cancel();
      });
    }
    net::post(sweep_->get_executor(), [this] {
      stopping_ = true;
      sweep_->cancel();
    });
    // A worker's inbox watches for calls until then, which is work of its
    // context's; the context can now run out of work.
    for (std::size_t i = 0; i < inboxes_.size(); ++i) {
      net::post(*contexts_[i], [inbox = inboxes_[i].get()] { inbox->Close(); });
    }
    for (const auto& connection : state_->connections.Live()) connection->Abort();
    guards_.clear();
    {
      Platform::MutexLock lock(workMutex_);
      const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
      if (!workDone_.WaitUntil(workMutex_, deadline, [this]() REQUIRES(workMutex_) { return active_ == 0; })) {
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
  HTTP_Error MakeTlsContext() {
    const HTTP_ServerSettings& settings = state_->settings;
    tls_.emplace(ssl::context::tls_server);
    try {
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
      // TLS 1.2: ephemeral elliptic-curve key exchange with AEAD ciphers
      // only, so that every session has forward secrecy and no CBC suite is
      // offered; TLS 1.3 keeps OpenSSL's own (all such) suites.
      if (SSL_CTX_set_cipher_list(tls_->native_handle(), kTls12Ciphers) != 1) {
        tls_.reset();
        return HTTP_ENGINE_ERROR(kErrorTls, "The TLS cipher list cannot be set.");
      }
      SSL_CTX_set_options(tls_->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
      // Key exchange on elliptic curves only: a finite-field group (which
      // OpenSSL offers for TLS 1.3 by default) costs the server far more per
      // handshake, and a client could ask for nothing else.
      if (SSL_CTX_set1_groups_list(tls_->native_handle(), kGroups) != 1) {
        tls_.reset();
        return HTTP_ENGINE_ERROR(kErrorTls, "The TLS key exchange groups cannot be set.");
      }
      tls_->use_certificate_chain_file(settings.certificatePath);
      tls_->use_private_key_file(settings.privateKeyPath, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      tls_.reset();
      return HTTP_ENGINE_ERROR(kErrorTls, std::string("The TLS key or certificate cannot be used: ") + e.what());
    }
    return nullptr;
  }

  // Opens the listening socket on the first worker's context; every other
  // worker gets a duplicate of it on its own context, so that each accepts
  // and serves its own connections (the port stays bound once, exclusively).
  HTTP_Error Listen() {
    const HTTP_ServerSettings& settings = state_->settings;
    try {
      tcp::acceptor first(*contexts_.front());
      const tcp::endpoint endpoint(net::ip::make_address(address_), port_);
      first.open(endpoint.protocol());
      first.set_option(net::socket_base::reuse_address(true));
      // Answers go out as soon as they are written. Accepted sockets inherit
      // the option from the listening one, so no connection sets it again.
      first.set_option(tcp::no_delay(true));
      first.bind(endpoint);
      first.listen(settings.backlog ? static_cast<int>(settings.backlog) : net::socket_base::max_listen_connections);
      boundPort_ = first.local_endpoint().port();
      const int fd = first.native_handle();
      listeners_.emplace_back(0, *contexts_.front(), std::move(first));
      for (std::size_t i = 1; i < contexts_.size(); ++i) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) throw boost::system::system_error(error_code(errno, boost::system::system_category()));
        tcp::acceptor acceptor(*contexts_[i]);
        error_code ec;
        acceptor.assign(endpoint.protocol(), copy, ec);
        if (ec) {
          ::close(copy);  // not taken over by the acceptor
          throw boost::system::system_error(ec);
        }
        listeners_.emplace_back(i, *contexts_[i], std::move(acceptor));
      }
    } catch (const boost::system::system_error& e) {
      listeners_.clear();
      return HTTP_ENGINE_ERROR(
          kErrorListen, "Cannot listen on " + address_ + ":" + std::to_string(port_) + ": " + e.code().message() + ".");
    }
    return nullptr;
  }

  // Runs a worker. Its ring is made here: the kernel ties a ring to the
  // thread that makes it as to those that use it, and tells them of its
  // end; the worker's thread has ended by then. Only this thread reads
  // `ring` while it runs (connections are served on their worker's thread).
  void Work(net::io_context& context, std::unique_ptr<Ring>& ring) EXCLUDES(workMutex_) {
    ring = Ring::Open(context);
    {
      Platform::MutexLock lock(workMutex_);
      ++active_;
    }
    LoopClock::Scope clock;
    for (;;) {
      try {
        RunLoop(context);
        break;
      } catch (...) {
        // A handler let an exception escape; the connection it served is
        // lost, the worker goes on.
      }
    }
    Platform::MutexLock lock(workMutex_);
    --active_;
    workDone_.SignalAll();
  }

  // Runs the context until it stops, in passes of at most kPassLength ready
  // handlers; each pass, and each wait for work, starts from a fresh reading
  // of the loop clock.
  static void RunLoop(net::io_context& context) {
    constexpr int kPassLength = 64;
    for (;;) {
      LoopClock::NewPass();
      int ran = 0;
      while (ran < kPassLength && context.poll_one() > 0) ++ran;
      if (ran > 0) continue;
      LoopClock::NewPass();
      if (context.run_one() == 0) return;  // stopped, or out of work
    }
  }

  // Once a second, aborts the connections whose deadline has passed.
  void Sweep() {
    sweep_->expires_after(std::chrono::milliseconds(EngineTimeouts().sweep.load()));
    sweep_->async_wait([this](error_code ec) {
      if (ec || stopping_) return;
      const std::int64_t now = SteadyMilliseconds();
      for (const auto& connection : state_->connections.Live()) connection->Expire(now);
      Sweep();
    });
  }

  // Accepts the listener's next client for the worker chosen to serve it.
  // Out of connections, a client that waits takes the place of the
  // connection idle longest; with none idle, it waits in the backlog until a
  // connection ends. At the connection cap (clients still on their way to
  // their worker count) the client is accepted first and the idle
  // connection closed for it; at the open-file limit the idle connection is
  // closed first. After any other failed accept, waits a moment.
  void Accept(Listener& listener) {
    const bool full = state_->loads->Total() >= maxConnections_;
    if (full && !state_->idle->LongestIdleWorker()) {
      ++EngineAcceptCounters().pauses;
      return AcceptLater(listener);
    }
    // The client goes to the worker chosen now, which makes its socket.
    const std::size_t worker = state_->loads->Choose(listener.index);
    AcceptedClient client;
    error_code ec;
    switch (AcceptClient(listener.acceptor, client, ec)) {
      case AcceptOutcome::kAccepted: {
        WorkerLoads::Share share = state_->loads->Take(worker);
        if (worker == listener.index) {
          Serve(worker, std::move(client), std::move(share));
        } else {
          net::post(*contexts_[worker], [this, worker, client = std::move(client), share = std::move(share)]() mutable {
            // Unless the server stopped meanwhile (its listener closes on this thread).
            if (listeners_[worker].acceptor.is_open()) Serve(worker, std::move(client), std::move(share));
          });
        }
        // Had the idle connection become busy meanwhile, the cap is passed
        // until a connection ends.
        if (full) static_cast<void>(CloseLongestIdle(nullptr));
        // The next client on a later turn, so that accepting never starves
        // the connections already served.
        net::post(listener.worker, [this, &listener] {
          if (listener.acceptor.is_open()) Accept(listener);
        });
        return;
      }
      case AcceptOutcome::kNoneWaiting:
        return AcceptWhenWaiting(listener);
      case AcceptOutcome::kFailed:
        ++EngineAcceptCounters().failures;
        if (ec == boost::system::errc::too_many_files_open ||
            ec == boost::system::errc::too_many_files_open_in_system) {
          return MakeRoom(listener);
        }
        return AcceptLater(listener);
    }
  }

  // At the open-file limit, where accept() fails whether or not a client
  // waits: once one waits, closes the connection idle longest and accepts
  // again; with none idle, waits a moment (a retry now would fail at once).
  // Each turn closes a connection or waits, so the listener never spins.
  // The listeners share one socket and so see the same waiting client: only
  // the first makes room (one connection for each client it finds waiting),
  // the others wait a moment and accept when there is room.
  void MakeRoom(Listener& listener) {
    if (listener.index != 0) return AcceptLater(listener);
    pollfd waiting{listener.acceptor.native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN)) return AcceptWhenWaiting(listener);
    if (!CloseLongestIdle(&listener)) {
      ++EngineAcceptCounters().pauses;
      AcceptLater(listener);
    }
  }

  // Closes the connection idle longest of all workers, on its worker's
  // thread; then, given a listener that makes room, accepts its next
  // client. False when no connection is idle.
  [[nodiscard]] bool CloseLongestIdle(Listener* then) {
    const std::optional<std::size_t> worker = state_->idle->LongestIdleWorker();
    if (!worker) return false;
    net::post(*contexts_[*worker], [this, worker = *worker, then] {
      if (state_->idle->Of(worker).CloseLongestIdle()) ++EngineAcceptCounters().idleClosed;
      if (!then) return;
      net::post(then->worker, [this, then] {
        if (then->acceptor.is_open()) Accept(*then);
      });
    });
    return true;
  }

  // Accepts once a client waits.
  void AcceptWhenWaiting(Listener& listener) {
    listener.acceptor.async_wait(tcp::acceptor::wait_read, [this, &listener](error_code waited) {
      if (waited == net::error::operation_aborted || !listener.acceptor.is_open()) return;
      if (waited) {
        ++EngineAcceptCounters().failures;
        return AcceptLater(listener);
      }
      Accept(listener);
    });
  }

  void AcceptLater(Listener& listener) {
    listener.pause.expires_after(std::chrono::milliseconds(EngineTimeouts().accept.load()));
    listener.pause.async_wait([this, &listener](error_code ec) {
      if (ec || !listener.acceptor.is_open()) return;
      Accept(listener);
    });
  }

  // Serves the client on its worker's thread (the caller's).
  void Serve(std::size_t worker, AcceptedClient client, WorkerLoads::Share share) {
    const auto executor = contexts_[worker]->get_executor();
    Socket socket(executor);
    error_code ec;
    if (!client.AdoptInto(socket, ec)) {
      ++EngineAcceptCounters().failures;
      return;
    }
    const PeerAddress peer = PeerAddress::FromSocketAddress(&client.From().storage, client.From().size);
    IdleQueue& idle = state_->idle->Of(worker);
    WorkerInbox& inbox = *inboxes_[worker];
    if (tls_) {
      StartConnection<ssl::stream<Socket>>(executor, inbox, std::move(share), peer, nullptr, idle, std::move(socket),
                                           *tls_);
    } else {
      StartConnection<Socket>(executor, inbox, std::move(share), peer, rings_[worker].get(), idle, std::move(socket));
    }
  }

  // Makes a connection in memory from the thread's block cache, and starts it.
  template <class Stream, class... Args>
  void StartConnection(Args&&... args) {
    std::allocate_shared<HttpConnection<Stream>>(CachedAllocator<HttpConnection<Stream>>(), state_,
                                                 std::forward<Args>(args)...)
        ->Start();
  }

  bool https_;
  std::string address_;
  std::uint16_t port_;
  std::shared_ptr<ServerState> state_;
  std::optional<ssl::context> tls_;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::unique_ptr<Ring>> rings_;  // per worker, set by its thread; null without io_uring
  std::vector<std::unique_ptr<WorkerInbox>> inboxes_;
  std::deque<Listener> listeners_;  // a deque: callbacks hold references to its elements
  std::size_t maxConnections_ = 0;
  std::optional<net::steady_timer> sweep_;
  bool stopping_ = false;  // on the sweep's thread
  std::vector<std::thread> threads_;
  Platform::Mutex workMutex_;
  Platform::CondVar workDone_;
  int active_ GUARDED_BY(workMutex_) = 0;
  bool running_ = false;  // on the thread that drives the engine
  std::uint16_t boundPort_ = 0;
};

struct Engine {
  bool https = false;
  std::unique_ptr<Server> server;
};

// Start and stop come from one thread; this lock only guards against misuse.
Platform::Mutex g_engineMutex;
std::unique_ptr<Engine> g_engine GUARDED_BY(g_engineMutex);

}  // namespace

Timeouts& EngineTimeouts() {
  static Timeouts timeouts;
  return timeouts;
}

AcceptCounters& EngineAcceptCounters() {
  static AcceptCounters counters;
  return counters;
}

}  // namespace HttpEngine

using HttpEngine::g_engine;
using HttpEngine::g_engineMutex;

HTTP_Error HTTP_Initialize(bool https) {
  Platform::MutexLock lock(g_engineMutex);
  if (g_engine) return HTTP_ENGINE_ERROR(HttpEngine::kErrorState, "The engine is already initialised.");
  g_engine = std::make_unique<HttpEngine::Engine>();
  g_engine->https = https;
  return nullptr;
}

bool HTTP_Server_Initialize(const char* address, std::uint16_t port, const HTTP_ServerSettings* settings) {
  Platform::MutexLock lock(g_engineMutex);
  if (!g_engine || g_engine->server || !address) return false;
  g_engine->server = std::make_unique<HttpEngine::Server>(g_engine->https, address, port,
                                                          settings ? *settings : HTTP_ServerSettings{});
  return true;
}

HTTP_Error HTTP_Server_Run(std::shared_ptr<HttpEngine::RouteTable> routes) {
  Platform::MutexLock lock(g_engineMutex);
  if (!g_engine || !g_engine->server) {
    return HTTP_ENGINE_ERROR(HttpEngine::kErrorState, "The server is not initialised.");
  }
  return g_engine->server->Run(std::move(routes));
}

HTTP_Error HTTP_Server_Stop() {
  Platform::MutexLock lock(g_engineMutex);
  if (!g_engine || !g_engine->server) return nullptr;
  return g_engine->server->Stop();
}

std::uint16_t HTTP_Server_GetPort() {
  Platform::MutexLock lock(g_engineMutex);
  return g_engine && g_engine->server ? g_engine->server->Port() : 0;
}

void HTTP_Server_Uninitialize() {
  std::unique_ptr<HttpEngine::Server> server;
  {
    Platform::MutexLock lock(g_engineMutex);
    if (g_engine) server = std::move(g_engine->server);
  }
}

void HTTP_Uninitialize() {
  std::unique_ptr<HttpEngine::Engine> engine;
  {
    Platform::MutexLock lock(g_engineMutex);
    engine = std::move(g_engine);
  }
}

// The socket of one client, and the accept that makes it. Internal to the
// engine (it includes Boost.Asio).
//
// Asio's own accept costs each connection two system calls that a fresh
// client socket does not need: it takes the new descriptor over as one that
// may have duplicates, so it removes it from epoll before closing it, and as
// a blocking one, so it sets it non-blocking before the first operation.
// AcceptClient accepts with accept4(SOCK_NONBLOCK) and tells Asio both facts.
// The socket is non-blocking for Asio too (non_blocking() is true): a
// synchronous operation fails with would_block instead of waiting.
#pragma once

#include <sys/socket.h>

#include <boost/asio.hpp>

namespace HttpEngine {

// A client's socket, bound to its worker's context by type: completions go
// straight to that context instead of through a type-erased executor.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Asio's implementation behind a socket (its descriptor, flags, reactor
// registration and service), which only a derived class can name.
struct SocketInternals : Socket {
  static auto& Of(Socket& socket) {
    constexpr auto impl = &SocketInternals::impl_;
    return socket.*impl;
  }
};

// Where a client connects from, as accept4 reports it.
struct ClientAddress {
  sockaddr_storage storage{};
  socklen_t size = sizeof(storage);
};

enum class AcceptOutcome {
  kAccepted,     // `client` holds the next client
  kNoneWaiting,  // no client is waiting; wait for the listener to be readable
  kFailed,       // `error` says why (at the open-file limit, say); retry later
};

// A client accepted and not yet given its socket: its descriptor, which this
// object closes unless a socket adopts it, and where it connects from. The
// listener's worker accepts it; the worker that serves it makes the socket,
// so that a worker's reactor only ever meets its own thread.
class AcceptedClient {
 public:
  AcceptedClient() = default;
  AcceptedClient(AcceptedClient&& other) noexcept;
  AcceptedClient& operator=(AcceptedClient&& other) noexcept;
  ~AcceptedClient();

  const ClientAddress& From() const { return from_; }

  // Gives the descriptor to `socket`, which must be closed; false (and the
  // descriptor closed) when the socket's reactor refuses it.
  bool AdoptInto(Socket& socket, boost::system::error_code& error);

 private:
  friend AcceptOutcome AcceptClient(boost::asio::ip::tcp::acceptor&, AcceptedClient&, boost::system::error_code&);
  void Close();

  int fd_ = -1;
  ClientAddress from_;
};

// Accepts the next waiting client of `listener` into `client`, which must be
// empty, without waiting (the listener is made non-blocking on first use).
// Clients that went away before they were accepted are skipped.
AcceptOutcome AcceptClient(boost::asio::ip::tcp::acceptor& listener, AcceptedClient& client,
                           boost::system::error_code& error);

}  // namespace HttpEngine

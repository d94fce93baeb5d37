#include "platform/http_engine/client_socket.h"

#include <unistd.h>

#include <cerrno>

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "The engine's accept expects Asio's reactor-based sockets."
#endif

namespace HttpEngine {
namespace {

// accept4 errors that concern only the client being accepted (it went away,
// or its network did): the next one may be accepted at once.
bool ClientOnlyError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

AcceptOutcome AcceptClient(boost::asio::ip::tcp::acceptor& listener, Socket& client, ClientAddress& from,
                           boost::system::error_code& error) {
  namespace socket_ops = boost::asio::detail::socket_ops;
  // A blocking listener would hold its worker in accept4 once no client waits.
  if (!listener.non_blocking()) {
    listener.non_blocking(true, error);
    if (error) return AcceptOutcome::kFailed;
  }
  for (;;) {
    from.size = sizeof(from.storage);
    const int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&from.storage), &from.size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptOutcome::kNoneWaiting;
      if (ClientOnlyError(errno)) continue;
      error.assign(errno, boost::system::system_category());
      return AcceptOutcome::kFailed;
    }
    const auto protocol =
        from.storage.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
    client.assign(protocol, fd, error);
    if (error) {
      ::close(fd);  // not taken over by the socket
      return AcceptOutcome::kFailed;
    }
    // Only this socket holds the descriptor, and accept4 made it non-blocking;
    // these are the flags non_blocking(true) would have set with a system call.
    SocketInternals::Of(client).get_implementation().state_ = socket_ops::stream_oriented | socket_ops::non_blocking;
    return AcceptOutcome::kAccepted;
  }
}

}  // namespace HttpEngine

#include "platform/http_engine/client_socket.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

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

AcceptedClient::AcceptedClient(AcceptedClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), from_(other.from_) {}

AcceptedClient& AcceptedClient::operator=(AcceptedClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    from_ = other.from_;
  }
  return *this;
}

AcceptedClient::~AcceptedClient() { Close(); }

void AcceptedClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AcceptedClient::AdoptInto(Socket& socket, boost::system::error_code& error) {
  namespace socket_ops = boost::asio::detail::socket_ops;
  const auto protocol = from_.storage.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
  socket.assign(protocol, fd_, error);
  if (error) {
    Close();  // not taken over by the socket
    return false;
  }
  fd_ = -1;
  // Only this socket holds the descriptor, and accept4 made it non-blocking;
  // these are the flags non_blocking(true) would have set with a system call.
  SocketInternals::Of(socket).get_implementation().state_ = socket_ops::stream_oriented | socket_ops::non_blocking;
  return true;
}

AcceptOutcome AcceptClient(boost::asio::ip::tcp::acceptor& listener, AcceptedClient& client,
                           boost::system::error_code& error) {
  // A blocking listener would hold its worker in accept4 once no client waits.
  if (!listener.non_blocking()) {
    listener.non_blocking(true, error);
    if (error) return AcceptOutcome::kFailed;
  }
  ClientAddress& from = client.from_;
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
    client.Close();
    client.fd_ = fd;
    return AcceptOutcome::kAccepted;
  }
}

}  // namespace HttpEngine

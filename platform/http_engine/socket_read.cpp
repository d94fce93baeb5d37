#include "platform/http_engine/socket_read.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

namespace HttpEngine {
namespace {

using Implementation = std::remove_reference_t<decltype(SocketInternals::Of(std::declval<Socket&>()))>;
using Service = std::remove_reference_t<decltype(std::declval<Implementation&>().get_service())>;

// The service's start_op, which only a derived class can name: it makes the
// socket non-blocking if it is not yet, then hands the operation to the
// reactor.
struct ServiceInternals : Service {
  static void StartRead(Implementation& socket, boost::asio::detail::reactor_op* operation) {
    constexpr auto start = &ServiceInternals::start_op;
    (socket.get_service().*start)(socket.get_implementation(), boost::asio::detail::reactor::read_op, operation,
                                  /*is_continuation=*/false, /*is_non_blocking=*/true, /*noop=*/false);
  }
};

}  // namespace

SocketRead::SocketRead() : reactor_op(boost::system::error_code(), &SocketRead::Perform, &SocketRead::Complete) {}

void SocketRead::Start(Socket& socket, boost::asio::mutable_buffer into, std::shared_ptr<void> hold, Done done,
                       void* owner) {
  ec_ = boost::system::error_code();
  bytes_transferred_ = 0;
  cancellation_key_ = nullptr;
  Implementation& implementation = SocketInternals::Of(socket);
  descriptor_ = implementation.get_implementation().socket_;
  into_ = into;
  hold_ = std::move(hold);
  done_ = done;
  owner_ = owner;
  drained_ = false;
  if (quiet_ > 0) --quiet_;  // one more read since a try found nothing
  starting_ = true;
  ServiceInternals::StartRead(implementation, this);
  starting_ = false;
}

// Runs under the socket's lock in the reactor, when the read starts and
// whenever epoll reports the socket readable.
boost::asio::detail::reactor_op::status SocketRead::Perform(reactor_op* base) {
  auto* self = static_cast<SocketRead*>(base);
  for (;;) {
    const ssize_t n = ::recv(self->descriptor_, self->into_.data(), self->into_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (self->starting_) self->Learn(n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
    if (n > 0) {
      self->bytes_transferred_ = static_cast<std::size_t>(n);
      self->drained_ = self->bytes_transferred_ < self->into_.size() && self->quiet_ > 0;
      return self->drained_ ? done_and_exhausted : done;
    }
    if (n == 0) {
      self->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    self->ec_.assign(errno, boost::asio::error::get_system_category());
    return done;
  }
}

boost::system::error_code PendingEnd(int descriptor) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return boost::asio::error::eof;
  if (n > 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {};
  return {errno, boost::asio::error::get_system_category()};
}

void SocketRead::Learn(bool found) {
  if (found) {
    backOff_ = 0;
    return;
  }
  backOff_ = backOff_ == 0 ? 1 : std::min(2 * backOff_, kMostQuietReads);
  quiet_ = backOff_;
}

// Called by the scheduler once the read is done (`context` set), or when it
// is destroyed unperformed (`context` null).
void SocketRead::Complete(void* context, boost::asio::detail::scheduler_operation* base,
                          const boost::system::error_code&, std::size_t) {
  auto* self = static_cast<SocketRead*>(base);
  // The hold may be the last reference to this object's owner: it goes last.
  const std::shared_ptr<void> hold = std::move(self->hold_);
  if (!context) return;
  const boost::system::error_code error = self->ec_;  // `done` may start the next read
  self->done_(self->owner_, error, self->bytes_transferred_);
}

}  // namespace HttpEngine

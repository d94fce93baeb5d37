// A client socket's read, made once per connection and started again for
// each read, that costs no system call when the socket has nothing to read.
// Internal to the engine (it builds on Asio's reactor).
//
// Asio's own read of a socket that epoll last reported readable tries the
// socket first, and stops trying first only once a read returns nothing at
// all (the end of the stream). A keep-alive client sends its next request
// only after it has had the answer: on a busy worker the request has usually
// arrived by the time the next read starts, and trying first saves waiting
// for epoll; on a worker with time to spare it has not, and the try costs a
// recv that fails with EAGAIN.
//
// This read learns which case its connection is in. When a try finds
// nothing, the next read does not try, and each further try in a row that
// finds nothing doubles the number of reads that do not, up to
// kMostQuietReads; a try that finds bytes keeps the connection trying. A read
// that does not try waits for epoll: the read before it, when it returned
// fewer bytes than it asked for (for a stream socket, the socket had nothing
// left at that moment), told the reactor that the socket is drained. It told
// it under the socket's lock, in the same step as the read, so bytes that
// arrive afterwards always raise a new readiness edge.
//
// A stream's end (or a reset) that came with the last bytes is the one thing
// that raises no edge afterwards: the read that returns those bytes cannot
// tell it is there. A read that told the reactor the socket is drained says
// so (TakeDrained), and the caller, before it waits for more bytes of the
// same request, looks for an end that came with them (PendingEnd): without
// that, a client that sends part of a request and then closes its side would
// be noticed only at a time-out. A complete request needs no look: its
// answer goes out, and the wait for the next one ends at the idle time-out,
// or sooner when its place is needed.
//
// It takes no memory of its own: the connection embeds it. One read at a
// time per socket, started on the socket's single-threaded context; `done`
// runs there like a completion handler, with operation_aborted when the
// socket is closed first. When the context shuts down with a read pending,
// `done` is not called: only `hold` is released.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio.hpp>
#include <boost/version.hpp>

#include "platform/http_engine/client_socket.h"

// The read is made of Asio's reactor operation and the socket service's
// start_op, as they are in this version.
static_assert(BOOST_VERSION / 100 == 1081, "SocketRead builds on Asio's reactor internals of Boost 1.81");

namespace HttpEngine {

class SocketRead final : private boost::asio::detail::reactor_op {
 public:
  // Called with the read's outcome: the bytes read, or an error
  // (boost::asio::error::eof at the end of the stream).
  using Done = void (*)(void* owner, const boost::system::error_code& error, std::size_t bytes);

  SocketRead();
  SocketRead(const SocketRead&) = delete;
  SocketRead& operator=(const SocketRead&) = delete;

  // Reads at most `into.size()` (> 0) bytes from `socket` once it has any,
  // then calls `done(owner, ...)` on the socket's context. `hold` is kept
  // until then, and must keep this object and `into` alive.
  void Start(Socket& socket, boost::asio::mutable_buffer into, std::shared_ptr<void> hold, Done done, void* owner);

  // Whether the next read would try the socket at once. A read made another
  // way instead (one that tries) tells what it found through NoteTry, so
  // that the connection learns from both.
  bool TriesNext() const { return quiet_ == 0; }
  void NoteTry(bool found) {
    drained_ = false;
    Learn(found);
  }

  // Whether this object's last read told the reactor the socket is drained
  // (a read noted through NoteTry since clears it); cleared by the call.
  [[nodiscard]] bool TakeDrained() { return std::exchange(drained_, false); }

 private:
  static status Perform(reactor_op* base);
  static void Complete(void* context, boost::asio::detail::scheduler_operation* base,
                       const boost::system::error_code& result, std::size_t bytes);

  // The most reads that wait for epoll after a try found the socket empty.
  static constexpr unsigned kMostQuietReads = 16;

  // Notes what a try found: bytes (or an error), or nothing.
  void Learn(bool found);

  int descriptor_ = -1;
  boost::asio::mutable_buffer into_;
  std::shared_ptr<void> hold_;
  Done done_ = nullptr;
  void* owner_ = nullptr;
  bool starting_ = false;  // within Start: a read performed now is a try
  unsigned quiet_ = 0;     // reads still to start without a try
  unsigned backOff_ = 0;   // reads without a try after the last try that found nothing
  bool drained_ = false;   // the last read told the reactor the socket is drained
};

// Looks at `descriptor` without reading from it or waiting: eof when the peer
// has ended the stream and no bytes are left before the end, the socket's
// error when it has one, and no error when bytes wait or nothing has come.
boost::system::error_code PendingEnd(int descriptor);

}  // namespace HttpEngine

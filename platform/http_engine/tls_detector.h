// The first step of a connection to the TLS port: looks at the first byte
// before the handshake, so that a client that speaks plain HTTP to the TLS
// port gets a plain 400 instead of a silent close. A part of the connection
// (its CRTP base, as in the Beast server examples), run on its context.
// Internal to the engine (it includes Boost.Asio).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/http_engine/loop_clock.h"
#include "platform/http_engine/request_reader.h"
#include "platform/http_engine/timeouts.h"

namespace HttpEngine {

// `Connection` gives its stream, lowest socket, idle queue and context, the
// head of one of its own answers (StatusHead), and what follows: ReadRequest
// after the handshake, EndSending after the refusal, CloseNow on failure.
template <class Connection>
class TlsDetector {
 protected:
  // Waits (header time-out) for the first byte, then either hands the
  // stream to the handshake or refuses plain HTTP.
  void DetectTls() {
    Self().SetDeadline(EngineTimeouts().header);
    Sniff();
  }

 private:
  using error_code = boost::system::error_code;
  static constexpr unsigned char kTlsHandshakeRecord = 0x16;  // the first byte of every ClientHello

  Connection& Self() { return static_cast<Connection&>(*this); }

  void Sniff() {
    Connection& connection = Self();
    connection.idle_.Join(connection, LoopClock::Now());
    connection.Lowest().async_wait(Socket::wait_read, [self = connection.shared_from_this()](error_code ec) {
      self->idle_.Leave(*self);
      if (ec) return self->CloseNow();
      unsigned char byte = 0;
      const ssize_t n = ::recv(self->Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->Sniff();
      if (n <= 0) return self->CloseNow();
      if (byte != kTlsHandshakeRecord) return self->RefusePlainHttp();
      self->stream_.async_handshake(boost::asio::ssl::stream_base::server, [self](error_code ec) {
        if (ec) return self->CloseNow();
        self->ReadRequest();
      });
    });
  }

  void RefusePlainHttp() {
    Connection& connection = Self();
    connection.keepAlive_ = false;
    boost::asio::async_write(connection.Lowest(), boost::asio::buffer(connection.StatusHead(400, kHttp11, false)),
                             [self = connection.shared_from_this()](error_code ec, std::size_t) {
                               if (ec) return self->CloseNow();
                               self->SetDeadline(EngineTimeouts().close);
                               self->EndSending();
                             });
  }
};

}  // namespace HttpEngine

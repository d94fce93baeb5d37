// A connection's read and write through its worker's Ring, each embedded in
// the connection and started again for each use, so that they cost no
// allocation. Internal to the engine.
//
// RingReceive reads once, as SocketRead does (same outcome: bytes, eof, or
// an error; operation_aborted after Cancel), and tells whether it found its
// bytes there when it was handed to the kernel (AtOnce). RingSend writes a list of
// buffers whole, as Asio's async_write does, sending the rest again after a
// partial send. Each keeps its owner alive while outstanding (the hold, or
// the completion handler's own captures), as the ring requires.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http_engine/ring.h"

namespace HttpEngine {

// The error a ring operation's negative result stands for.
inline boost::system::error_code RingError(int result) { return {-result, boost::system::system_category()}; }

class RingReceive final : public RingOp {
 public:
  using Done = void (*)(void* owner, const boost::system::error_code& error, std::size_t bytes);

  // Reads at most `into.size()` (> 0) bytes from socket `descriptor`, then
  // calls `done(owner, ...)` on the ring's thread. `hold` is kept until then
  // and must keep this object and `into` alive.
  void Start(Ring& ring, int descriptor, boost::asio::mutable_buffer into, std::shared_ptr<void> hold, Done done,
             void* owner) {
    hold_ = std::move(hold);
    done_ = done;
    owner_ = owner;
    through_ = &ring;
    ring.Receive(*this, descriptor, into.data(), into.size());
  }

  // Within `done`: whether the read completed as it was handed over.
  bool AtOnce() const { return atOnce_; }

 private:
  void Complete(int result) override {
    auto hold = std::move(hold_);
    atOnce_ = through_->CompletingAtOnce();
    if (result > 0) return done_(owner_, {}, static_cast<std::size_t>(result));
    done_(owner_, result == 0 ? boost::system::error_code(boost::asio::error::eof) : RingError(result), 0);
  }
  void Abandon() override { auto hold = std::move(hold_); }

  std::shared_ptr<void> hold_;
  Done done_ = nullptr;
  void* owner_ = nullptr;
  Ring* through_ = nullptr;
  bool atOnce_ = false;
};

class RingSend final : public RingOp {
 public:
  RingSend() = default;
  ~RingSend() { Drop(); }

  // Sends `buffers` whole to socket `descriptor`, then calls
  // `done(error, bytes sent)` on the ring's thread. The bytes must stay
  // alive and untouched until then; `done` (at most kHandlerSize bytes)
  // must keep this object alive.
  template <class Handler>
  void Start(Ring& ring, int descriptor, const std::vector<boost::asio::const_buffer>& buffers, Handler&& done) {
    using Stored = std::decay_t<Handler>;
    static_assert(sizeof(Stored) <= kHandlerSize && alignof(Stored) <= alignof(std::max_align_t),
                  "the handler does not fit the send's storage");
    new (handler_) Stored(std::forward<Handler>(done));
    // Moves the handler off this object, then calls it with `error`, or
    // only lets it go without one.
    finish_ = [](void* storage, const boost::system::error_code* error, std::size_t bytes) {
      auto* stored = static_cast<Stored*>(storage);
      Stored handler(std::move(*stored));
      stored->~Stored();
      if (error) handler(*error, bytes);
    };
    pieces_.clear();
    for (const auto& buffer : buffers) pieces_.push_back({const_cast<void*>(buffer.data()), buffer.size()});
    first_ = 0;
    sent_ = 0;
    through_ = &ring;
    descriptor_ = descriptor;
    SendRest();
  }

  static constexpr std::size_t kHandlerSize = 64;

 private:
  void SendRest() {
    message_ = {};
    message_.msg_iov = pieces_.data() + first_;
    message_.msg_iovlen = pieces_.size() - first_;
    through_->Send(*this, descriptor_, message_);
  }

  void Complete(int result) override {
    if (result < 0) return Call(RingError(result));
    std::size_t sent = static_cast<std::size_t>(result);
    sent_ += sent;
    while (first_ < pieces_.size() && sent >= pieces_[first_].iov_len) sent -= pieces_[first_++].iov_len;
    if (first_ == pieces_.size()) return Call({});
    if (result == 0) return Call(boost::asio::error::broken_pipe);  // the socket takes nothing more
    pieces_[first_].iov_base = static_cast<char*>(pieces_[first_].iov_base) + sent;
    pieces_[first_].iov_len -= sent;
    SendRest();
  }
  void Abandon() override { Drop(); }

  void Call(const boost::system::error_code& error) { std::exchange(finish_, nullptr)(handler_, &error, sent_); }
  void Drop() {
    if (auto finish = std::exchange(finish_, nullptr)) finish(handler_, nullptr, 0);
  }

  alignas(std::max_align_t) unsigned char handler_[kHandlerSize];
  // Set while `handler_` holds a handler.
  void (*finish_)(void*, const boost::system::error_code*, std::size_t) = nullptr;
  std::vector<iovec> pieces_;
  std::size_t first_ = 0;
  std::size_t sent_ = 0;
  msghdr message_{};
  Ring* through_ = nullptr;
  int descriptor_ = -1;
};

}  // namespace HttpEngine

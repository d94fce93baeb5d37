#include "platform/http_engine/ring.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_engine/ring_ops.h"

namespace {

using boost::system::error_code;
using HttpEngine::Ring;
using HttpEngine::RingReceive;
using HttpEngine::RingSend;

// A connected pair of stream sockets: `ours` for the ring (non-blocking, as
// the engine's are) and `peer` for the test, blocking.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ours = fds[0];
    peer = fds[1];
    const int flags = ::fcntl(ours, F_GETFL);
    ::fcntl(ours, F_SETFL, flags | O_NONBLOCK);
    const timeval patience{5, 0};  // a test that fails must not hang
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  std::string ReadPeer(std::size_t size) const {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(peer, bytes.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  int ours = -1;
  int peer = -1;
};

// Owns a receive and its buffer, as a connection does, and records its outcome.
struct Receiver {
  RingReceive receive;
  std::array<char, 64> buffer{};
  int calls = 0;
  error_code error;
  std::string bytes;
  bool atOnce = false;
  bool* released = nullptr;  // set on destruction, when given
  ~Receiver() {
    if (released) *released = true;
  }

  static void Start(const std::shared_ptr<Receiver>& self, Ring& ring, int descriptor) {
    self->receive.Start(ring, descriptor, boost::asio::buffer(self->buffer), self, &Receiver::Done, self.get());
  }
  static void Done(void* owner, const error_code& error, std::size_t n) {
    auto* self = static_cast<Receiver*>(owner);
    ++self->calls;
    self->error = error;
    self->bytes.assign(self->buffer.data(), n);
    self->atOnce = self->receive.AtOnce();
  }
};

// A worker of its own: a context and the ring it opens on the worker's
// thread, which runs `steps` and ends; the ring is destroyed afterwards, as
// the engine destroys its workers' rings.
struct Worker {
  boost::asio::io_context context{1};
  std::unique_ptr<Ring> ring;

  // Runs `steps` on a thread that opens the ring first; false when this
  // machine offers no io_uring.
  bool Run(const std::function<void()>& steps) {
    bool opened = false;
    std::thread thread([&] {
      ring = Ring::Open(context);
      opened = ring != nullptr;
      if (opened) steps();
    });
    thread.join();
    return opened;
  }

  // Runs the context until `done` holds or it runs out of work.
  void RunUntil(const std::function<bool()>& done) {
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && !context.stopped() && std::chrono::steady_clock::now() < deadline) {
      context.run_one_for(std::chrono::milliseconds(20));
    }
  }
};

#define SKIP_WITHOUT_RING(opened) \
  if (!(opened)) GTEST_SKIP() << "this machine offers no io_uring"

TEST(RingTest, ReceivesAndSendsOfManySocketsCompleteWholeAndLeaveTheContextIdle) {
  constexpr int kSockets = 6;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (int i = 0; i < kSockets; ++i) pairs.push_back(std::make_unique<SocketPair>());
  std::vector<std::shared_ptr<Receiver>> receivers;
  // A large answer outgrows the socket's buffer: the send must wait for the
  // peer, and may be taken in parts.
  const std::string large(4 << 20, 'L');
  const std::string head = "head:";
  int sendCalls = 0;
  error_code sendError;
  std::size_t sent = 0;
  RingSend send;
  std::thread reader;
  std::string received;
  bool ranOutOfWork = false;

  Worker worker;
  const bool opened = worker.Run([&] {
    for (auto& pair : pairs) {
      receivers.push_back(std::make_shared<Receiver>());
      Receiver::Start(receivers.back(), *worker.ring, pair->ours);
    }
    // Bytes for every other socket before the ring has even started, the
    // rest while it waits.
    for (int i = 0; i < kSockets; i += 2) ASSERT_EQ(::write(pairs[i]->peer, "early", 5), 5);
    worker.context.poll();
    for (int i = 1; i < kSockets; i += 2) ASSERT_EQ(::write(pairs[i]->peer, "later", 5), 5);
    worker.RunUntil([&] {
      for (const auto& receiver : receivers) {
        if (receiver->calls == 0) return false;
      }
      return true;
    });

    reader = std::thread([&] { received = pairs[0]->ReadPeer(head.size() + large.size()); });
    const std::vector<boost::asio::const_buffer> buffers{boost::asio::buffer(head), boost::asio::buffer(large)};
    send.Start(*worker.ring, pairs[0]->ours, buffers, [&](const error_code& error, std::size_t bytes) {
      ++sendCalls;
      sendError = error;
      sent = bytes;
    });
    worker.RunUntil([&] { return sendCalls > 0; });
    reader.join();
    // Nothing is outstanding any more: the context has no work left.
    worker.context.restart();
    worker.context.run_for(std::chrono::seconds(2));
    ranOutOfWork = worker.context.stopped();
  });
  SKIP_WITHOUT_RING(opened);

  for (int i = 0; i < kSockets; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(receivers[i]->calls, 1);
    EXPECT_FALSE(receivers[i]->error);
    EXPECT_EQ(receivers[i]->bytes, i % 2 == 0 ? "early" : "later");
    // Bytes that were there when the ring handed the receive over complete it at once.
    EXPECT_EQ(receivers[i]->atOnce, i % 2 == 0);
  }
  EXPECT_EQ(sendCalls, 1);
  EXPECT_FALSE(sendError) << sendError.message();
  EXPECT_EQ(sent, head.size() + large.size());
  EXPECT_TRUE(received == head + large) << "the peer received " << received.size() << " bytes";
  EXPECT_TRUE(ranOutOfWork) << "an idle ring kept its context running";
}

TEST(RingTest, EndOfStreamCancelAndAClosedPeerEndTheOperations) {
  SocketPair ended, cancelled, closed;
  auto atEnd = std::make_shared<Receiver>();
  auto atCancel = std::make_shared<Receiver>();
  error_code sendError;
  int sendCalls = 0;
  RingSend send;
  const std::string bytes = "to nobody";
  Worker worker;
  const bool opened = worker.Run([&] {
    Receiver::Start(atEnd, *worker.ring, ended.ours);
    Receiver::Start(atCancel, *worker.ring, cancelled.ours);
    ::shutdown(ended.peer, SHUT_WR);
    ::close(closed.peer);
    closed.peer = -1;
    send.Start(*worker.ring, closed.ours, {boost::asio::buffer(bytes)}, [&](const error_code& error, std::size_t) {
      ++sendCalls;
      sendError = error;
    });
    worker.context.poll();
    worker.ring->Cancel(atCancel->receive);
    worker.RunUntil([&] { return atEnd->calls > 0 && atCancel->calls > 0 && sendCalls > 0; });
    // Cancelling an operation that has ended does nothing.
    worker.ring->Cancel(atCancel->receive);
    worker.context.restart();
    worker.context.run_for(std::chrono::milliseconds(200));
  });
  SKIP_WITHOUT_RING(opened);
  EXPECT_EQ(atEnd->calls, 1);
  EXPECT_EQ(atEnd->error, boost::asio::error::eof);
  EXPECT_EQ(atCancel->calls, 1);
  EXPECT_EQ(atCancel->error, boost::asio::error::operation_aborted);
  EXPECT_EQ(sendCalls, 1);
  EXPECT_EQ(sendError, boost::asio::error::broken_pipe);
}

TEST(RingTest, ADestroyedRingLetsGoOfItsOutstandingOperationsWithoutCallingThem) {
  SocketPair pair;
  bool released = false;
  std::weak_ptr<Receiver> watched;
  int sendCalls = 0;
  auto held = std::make_shared<int>(0);
  auto send = std::make_unique<RingSend>();
  Worker worker;
  const bool opened = worker.Run([&] {
    auto receiver = std::make_shared<Receiver>();
    receiver->released = &released;
    watched = receiver;
    Receiver::Start(receiver, *worker.ring, pair.ours);
    // A send that the peer never reads keeps waiting; its handler holds `held`.
    static const std::string big(8 << 20, 'x');
    send->Start(*worker.ring, pair.ours, {boost::asio::buffer(big)},
                [&sendCalls, hold = held](const error_code&, std::size_t) { ++sendCalls; });
    worker.context.run_for(std::chrono::milliseconds(100));
  });
  SKIP_WITHOUT_RING(opened);
  ASSERT_FALSE(released) << "the receive let go before the ring ended";
  EXPECT_EQ(held.use_count(), 2);
  worker.ring.reset();
  EXPECT_TRUE(released);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(held.use_count(), 1) << "the send's handler was kept";
  EXPECT_EQ(sendCalls, 0);
}

TEST(RingTest, TurnedOffInTheEnvironmentThereIsNoRing) {
  ::setenv("VELTORA_IO_URING", "0", 1);
  boost::asio::io_context context;
  const bool none = Ring::Open(context) == nullptr;
  ::unsetenv("VELTORA_IO_URING");
  EXPECT_TRUE(none);
}

}  // namespace

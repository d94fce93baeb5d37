/*
 * These tests run the socket layer over real kernel sockets: a loopback TCP listener for
 * connecting, resetting and closing, and a local socket pair where only the waiting behaviour
 * matters. Calls expected to block run on a second thread through std::async, and a 50 ms wait
 * that times out shows that they really block. The count of live sockets and its event are shared
 * by the whole process, so the exact counts checked here hold only if no other test has left a
 * socket alive.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "common/event.h"
#include "common/safe_close.h"
#include "common/utf8.h"

namespace Network {
namespace {

// A listening socket on a free loopback port.
class Listener {
 public:
  // The port in the zeroed address stays 0, which lets the kernel choose a free one; getsockname
  // then reads the choice back. Connections complete in the listen backlog, so a test can connect
  // first and call Accept afterwards on the same thread.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) SafeClose(fd_);
    // The -1 turns a second call, such as the destructor after an explicit Close, into a no-op.
    fd_ = -1;
  }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// An interruptible socket and the other end of its connection.
struct Pair {
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // The socket takes over fds[0], so the destructor closes only the peer end. The destructor's
    // body runs before the members are destroyed, so the peer closes first.
    socket = CreateInterruptibleSocket(fds[0]);
    peer = fds[1];
  }
  ~Pair() { SafeClose(peer); }
  std::unique_ptr<InterruptibleSocket> socket;
  int peer;
};

TEST(SocketTest, RefusedConnectionNamesTheTarget) {
  Listener listener;
  const std::uint16_t port = listener.port();
  // Closing the listener leaves a port on which nothing listens, so the connection is refused at
  // once instead of running into the timeout.
  listener.Close();
  auto method = CreateDirectConnection();
  std::unique_ptr<StreamSocket> socket;
  Common::Error e = method->ConnectTo("127.0.0.1", port, 2000, socket);
  EXPECT_EQ(e.GetCode(), kErrorConnect);
  EXPECT_EQ(Common::ConvertToUtf8(e.Describe()), "Failed to make a TCP socket connected to 127.0.0.1");
  EXPECT_EQ(socket, nullptr);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This overload gets no host text, so the message has to show the address in numeric form.
  e = method->ConnectTo(reinterpret_cast<sockaddr*>(&address), sizeof address, 0, socket);
  EXPECT_EQ(Common::ConvertToUtf8(e.Describe()), "Failed to make a TCP socket connected to 127.0.0.1");
  e = method->ConnectTo("", port, 100, socket);
  EXPECT_EQ(e.GetCode(), kErrorConnect);
}

TEST(SocketTest, ConnectsSendsReceivesAndRegisters) {
  Listener listener;
  std::unique_ptr<StreamSocket> socket;
  ASSERT_TRUE(CreateDirectConnection()->ConnectTo("127.0.0.1", listener.port(), 2000, socket).IsSuccess());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->GetType(), 2);
  // The socket counts as live as soon as it is connected, before the other side has accepted it.
  EXPECT_EQ(GetLiveSocketCount(), 1u);
  EXPECT_FALSE(GetNoLiveSocketEvent().Wait(0));
  EXPECT_TRUE(socket->SetKeepAlive());
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // The empty middle buffer must not end the send early: 2 + 0 + 3 bytes arrive as one run of 5.
  ASSERT_TRUE(socket->Send("ab", 2, "", 0, "cde", 3));
  char buffer[8] = {};
  ASSERT_EQ(::recv(peer, buffer, 5, MSG_WAITALL), 5);
  EXPECT_STREQ(buffer, "abcde");
  ASSERT_EQ(::send(peer, "xyz123", 6, 0), 6);
  char first[2], second[4];
  // The first buffer takes "xy" and the second "z123", 6 bytes in all.
  EXPECT_EQ(socket->Receive(first, 2, second, 4, false), 6u);
  EXPECT_EQ(std::string(first, 2) + std::string(second, 4), "xyz123");
  SafeClose(peer);
  EXPECT_EQ(socket->Receive(first, 2, nullptr, 0, false), 0u);  // the peer closed

  std::vector<std::uint8_t> kind;
  std::unique_ptr<SocketDescriptor> descriptor;
  // After Detach the descriptor belongs to the new owner, so the Send below must fail although the
  // socket object still exists.
  socket->Detach(kind, descriptor);
  EXPECT_EQ(kind, std::vector<std::uint8_t>{2});
  EXPECT_TRUE(descriptor->IsValid());
  EXPECT_FALSE(socket->Send("a", 1));
  socket.reset();
  EXPECT_EQ(GetLiveSocketCount(), 0u);
  EXPECT_TRUE(GetNoLiveSocketEvent().Wait(0));
}

TEST(SocketTest, InterruptWakesAWaitingReceiveOnce) {
  Pair pair;
  char buffer[4];
  // The future's destructor waits for the thread, and the pair, declared earlier, outlives it, so
  // the lambda's references stay valid.
  auto waiting = std::async(std::launch::async, [&] { return pair.socket->Receive(buffer, 4, nullptr, 0, true); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(pair.socket->Interrupt());
  EXPECT_EQ(waiting.get(), 0u);

  // The first Receive used up the interrupt. If the request stayed set, this second call would
  // return 0 at once instead of waiting for data.
  auto later = std::async(std::launch::async, [&] { return pair.socket->Receive(buffer, 4, nullptr, 0, true); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(::write(pair.peer, "hi", 2), 2);
  EXPECT_EQ(later.get(), 2u);  // partial: returns what arrived
}

TEST(SocketTest, InterruptWakesABlockedSend) {
  Pair pair;
  const std::string big(8 << 20, 'x');  // more than the socket buffers hold
  // The peer never reads, so the 8 << 20 = 8,388,608 bytes cannot all go out. Send is false after
  // the interrupt because part of them is still unsent.
  auto sending = std::async(std::launch::async, [&] { return pair.socket->Send(big.data(), big.size()); });
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pair.socket->Interrupt();
  EXPECT_FALSE(sending.get());
}

TEST(SocketTest, EmptySendAndFailedReceive) {
  Pair pair;
  // With nothing to send, null is accepted and counts as success; a receive of 0 bytes likewise
  // returns without waiting for data.
  EXPECT_TRUE(pair.socket->Send(nullptr, 0));
  char buffer[4];
  EXPECT_EQ(pair.socket->Receive(buffer, 0, nullptr, 0, false), 0u);
  // A reset connection makes the receive fail: the socket is broken and a
  // send gives up.
  Listener listener;
  std::unique_ptr<StreamSocket> socket;
  ASSERT_TRUE(CreateDirectConnection()->ConnectTo("127.0.0.1", listener.port(), 2000, socket).IsSuccess());
  int peer = listener.Accept();
  ASSERT_EQ(::send(peer, "q", 1, 0), 1);
  // Lingering switched on with a time of 0 makes the close reset the connection instead of ending
  // it in the normal way.
  linger reset{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  char unread[1];
  ASSERT_EQ(socket->Receive(unread, 1, nullptr, 0, true), 1u);
  ASSERT_TRUE(socket->Send("z", 1));  // unread by the peer: its close resets
  SafeClose(peer);
  // Gives the reset time to reach the socket before the next receive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A failure returns 0 just as a closed peer does, so the refused Send below is what shows the
  // broken state.
  EXPECT_EQ(socket->Receive(buffer, 4, nullptr, 0, false), 0u);
  EXPECT_FALSE(socket->Send("z", 1));
}

TEST(ResolverTest, ResolvesLocalNumericAndNothing) {
  // Three entries to begin with make it visible that a failed lookup empties the list too.
  std::vector<SocketAddress> addresses(3);
  EXPECT_FALSE(ResolveAddresses(addresses, "", AF_INET, SOCK_STREAM, 0, 80, false));
  EXPECT_TRUE(addresses.empty());
  EXPECT_FALSE(ResolveAddresses(addresses, nullptr, AF_INET, SOCK_STREAM, 0, 80, false));

  ASSERT_TRUE(ResolveAddresses(addresses, "/run/x.sock", AF_UNIX, SOCK_STREAM, 0, 0, false));
  ASSERT_EQ(addresses.size(), 1u);
  // The length is that of the whole local address, 2 bytes of family and 108 of path, however
  // short the path is.
  EXPECT_EQ(addresses[0].length, 110u);
  char text[128];
  ASSERT_TRUE(
      AddressToText(reinterpret_cast<sockaddr*>(&addresses[0].address), addresses[0].length, text, sizeof text, false));
  EXPECT_STREQ(text, "/run/x.sock");
  // The path needs 11 characters and a terminator, so 5 bytes must give false and not a shortened
  // path.
  EXPECT_FALSE(AddressToText(reinterpret_cast<sockaddr*>(&addresses[0].address), addresses[0].length, text, 5, false));
  // One byte over the limit of 107: the 108-byte path field must also hold the terminator.
  EXPECT_FALSE(ResolveAddresses(addresses, std::string(108, 'a').c_str(), AF_UNIX, SOCK_STREAM, 0, 0, false));

  ASSERT_TRUE(ResolveAddresses(addresses, "127.0.0.1", AF_INET, SOCK_STREAM, 0, 8080, true));
  ASSERT_EQ(addresses.size(), 1u);
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&addresses[0].address);
  EXPECT_EQ(ntohs(ipv4->sin_port), 8080);
  ASSERT_TRUE(
      AddressToText(reinterpret_cast<sockaddr*>(&addresses[0].address), addresses[0].length, text, sizeof text, false));
  EXPECT_STREQ(text, "127.0.0.1");

  // Not a host name at all; the NetBIOS stand-in knows no names either.
  EXPECT_FALSE(ResolveAddresses(addresses, "1.2.3.4.5.6", AF_INET, SOCK_STREAM, 0, 80, false));
}

}  // namespace
}  // namespace Network

#include "platform/http_engine/client_socket.h"

#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "platform/http_engine/raw_client_test_util.h"

namespace {

using boost::asio::ip::tcp;
using HttpEngine::AcceptClient;
using HttpEngine::AcceptedClient;
using HttpEngine::AcceptOutcome;

class ClientSocketTest : public ::testing::Test {
 protected:
  boost::asio::io_context context_{1};
  tcp::acceptor listener_{context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  unsigned Port() const { return listener_.local_endpoint().port(); }
};

// The accepted client's descriptor reaches the socket that adopts it, which
// Asio then treats as its own non-blocking socket; the client's address
// comes with it.
TEST_F(ClientSocketTest, AnAdoptedClientIsServedThroughItsSocket) {
  boost::system::error_code error;
  AcceptedClient none;
  EXPECT_EQ(AcceptClient(listener_, none, error), AcceptOutcome::kNoneWaiting);

  const int peer = HttpTesting::Connect(Port());
  ASSERT_GE(peer, 0);
  AcceptedClient accepted;
  ASSERT_EQ(AcceptClient(listener_, accepted, error), AcceptOutcome::kAccepted) << error.message();
  EXPECT_EQ(accepted.From().storage.ss_family, AF_INET);

  AcceptedClient moved(std::move(accepted));  // the moved-from one owns nothing now
  { AcceptedClient gone(std::move(accepted)); }
  HttpEngine::Socket socket(context_.get_executor());
  ASSERT_TRUE(moved.AdoptInto(socket, error)) << error.message();
  EXPECT_TRUE(socket.non_blocking());
  sockaddr_in peerAddress{};
  socklen_t size = sizeof peerAddress;
  ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&peerAddress), &size), 0);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(moved.From().storage).sin_port, peerAddress.sin_port);
  boost::asio::write(socket, boost::asio::buffer(std::string("hello")));
  socket.close();
  EXPECT_EQ(HttpTesting::ReadAll(peer), "hello");
  ::close(peer);
}

// A client that no worker takes over (the server stopped before it was
// served) is closed with its AcceptedClient, not leaked.
TEST_F(ClientSocketTest, AClientNeverAdoptedIsClosed) {
  const int peer = HttpTesting::Connect(Port());
  ASSERT_GE(peer, 0);
  {
    boost::system::error_code error;
    AcceptedClient accepted;
    ASSERT_EQ(AcceptClient(listener_, accepted, error), AcceptOutcome::kAccepted) << error.message();
  }
  char byte;
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0) << "the peer should see the end of the stream";
  ::close(peer);
}

}  // namespace

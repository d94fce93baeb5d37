#include "platform/http_engine/handler_memory.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "platform/http_engine/client_socket.h"

namespace {

using boost::asio::ip::tcp;
using HttpEngine::HandlerAllocator;
using HttpEngine::HandlerMemory;

// A write on a client socket, as the engine makes it, keeps its operation in
// the connection's block until it completes, and frees it before its
// handler runs.
TEST(HandlerMemoryTest, AWriteKeepsItsOperationInTheBlockUntilItCompletes) {
  boost::asio::io_context context(1);
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  HttpEngine::Socket server(context.get_executor());
  acceptor.accept(server);

  HandlerMemory memory;
  const std::string text = "an answer";
  bool freeWhenDone = false;
  std::size_t written = 0;
  boost::asio::async_write(
      server, boost::asio::buffer(text),
      boost::asio::bind_allocator(HandlerAllocator<void>(memory), [&](boost::system::error_code error, std::size_t n) {
        ASSERT_FALSE(error) << error.message();
        freeWhenDone = !memory.InUse();
        written = n;
      }));
  EXPECT_TRUE(memory.InUse()) << "the operation did not fit the block, or Asio did not ask for it";
  context.run();
  EXPECT_EQ(written, text.size());
  EXPECT_TRUE(freeWhenDone);
  EXPECT_FALSE(memory.InUse());

  std::string received(text.size(), '\0');
  boost::asio::read(client, boost::asio::buffer(received));
  EXPECT_EQ(received, text);
}

// A second operation while the block is taken gets heap memory; both
// complete, and the block serves again once it is free.
TEST(HandlerMemoryTest, AnOperationThatFindsTheBlockTakenUsesTheHeap) {
  boost::asio::io_context context(1);
  HandlerMemory memory;
  int ran = 0;
  auto post = [&] {
    boost::asio::post(context, boost::asio::bind_allocator(HandlerAllocator<void>(memory), [&ran] { ++ran; }));
  };
  post();
  post();
  EXPECT_TRUE(memory.InUse());
  context.run();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(memory.InUse());

  post();
  EXPECT_TRUE(memory.InUse());
  context.restart();
  context.run();
  EXPECT_EQ(ran, 3);
  EXPECT_FALSE(memory.InUse());
}

}  // namespace

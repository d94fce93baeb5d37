#include "platform/http_engine/socket_read.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using HttpEngine::Socket;
using HttpEngine::SocketRead;

// Owns a read and its buffer, as a connection does, and records what it read.
struct Reader {
  SocketRead read;
  std::array<char, 8> buffer{};
  int calls = 0;
  int* tally = nullptr;  // counts the calls too, when set; outlives the reader
  error_code error;
  std::string bytes;

  static void Start(const std::shared_ptr<Reader>& self, Socket& socket) {
    self->read.Start(socket, boost::asio::buffer(self->buffer), self, &Reader::Done, self.get());
  }
  static void Done(void* owner, const error_code& error, std::size_t n) {
    auto* self = static_cast<Reader*>(owner);
    ++self->calls;
    if (self->tally) ++*self->tally;
    self->error = error;
    self->bytes.assign(self->buffer.data(), n);
  }
};

// A connected pair of sockets over loopback: the server's on a context of its
// own, run by the test, and a blocking client.
struct Connected {
  Connected() {
    tcp::acceptor acceptor(clientContext, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(clientContext);
    acceptor.accept(accepted);
    server->assign(tcp::v4(), accepted.release());
  }

  // Runs the server's context until the reader has been called `calls` times.
  void RunUntilCalled(const Reader& reader, int calls) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reader.calls < calls && std::chrono::steady_clock::now() < deadline) {
      context->run_one_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(reader.calls, calls) << "the read did not complete";
  }

  void Send(const std::string& text) { boost::asio::write(client, boost::asio::buffer(text)); }

  // Starts `reader` on the server's socket with nothing sent: the read waits.
  void StartWaiting(const std::shared_ptr<Reader>& reader) {
    Reader::Start(reader, *server);
    context->poll();
    ASSERT_EQ(reader->calls, 0) << "the read waits: nothing has come";
  }

  boost::asio::io_context clientContext;
  tcp::socket client{clientContext};
  std::optional<boost::asio::io_context> context{std::in_place, 1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      std::in_place, context->get_executor()};
  std::optional<Socket> server{std::in_place, context->get_executor()};
};

// Every timing of the client's bytes against the read, over enough rounds
// that the read both tries the socket first and waits for epoll (it stops
// trying after a try finds nothing, and tries again later): each time the
// bytes arrive whole, and a read that fills the buffer leaves the rest for
// the next one.
TEST(SocketReadTest, BytesArriveWholeWhateverTheirTimingAgainstTheRead) {
  enum class Timing {
    kAfterStart,       // nothing to read when the read starts
    kBeforeStart,      // already there, epoll's report not yet seen
    kSeenBeforeStart,  // already there, and epoll's report seen with no read pending
  };
  constexpr Timing kTimings[] = {Timing::kAfterStart, Timing::kAfterStart, Timing::kBeforeStart, Timing::kAfterStart,
                                 Timing::kSeenBeforeStart};
  Connected pair;
  auto reader = std::make_shared<Reader>();
  int calls = 0;
  for (int round = 0; round < 60; ++round) {
    const Timing timing = kTimings[round % std::size(kTimings)];
    const std::string text = "r" + std::to_string(round) + (round % 7 == 0 ? "-longer-than-the-buffer" : "");
    if (timing != Timing::kAfterStart) pair.Send(text);
    if (timing == Timing::kSeenBeforeStart) pair.context->poll();
    std::string received;
    Reader::Start(reader, *pair.server);
    if (timing == Timing::kAfterStart) {
      pair.context->poll();  // the read waits: nothing has come
      ASSERT_EQ(reader->calls, calls) << "round " << round;
      pair.Send(text);
    }
    while (received.size() < text.size()) {
      if (!received.empty()) Reader::Start(reader, *pair.server);
      pair.RunUntilCalled(*reader, ++calls);
      ASSERT_FALSE(reader->error) << reader->error.message() << " in round " << round;
      received += reader->bytes;
    }
    EXPECT_EQ(received, text) << "round " << round;
  }
}

// How a read ends other than with bytes: the client's end of the stream or
// reset, or the server's own close while the read waits.
TEST(SocketReadTest, EndOfStreamResetAndCloseEndTheRead) {
  struct Case {
    const char* name;
    void (*end)(tcp::socket& client, Socket& server);
    error_code expected;
  };
  const Case cases[] = {
      {"the client's end of the stream",
       [](tcp::socket& client, Socket&) { client.shutdown(tcp::socket::shutdown_send); }, boost::asio::error::eof},
      {"the client's reset",
       [](tcp::socket& client, Socket&) {
         client.set_option(boost::asio::socket_base::linger(true, 0));
         client.close();
       },
       boost::asio::error::connection_reset},
      {"the server's close", [](tcp::socket&, Socket& server) { server.close(); },
       boost::asio::error::operation_aborted},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connected pair;
    auto reader = std::make_shared<Reader>();
    pair.StartWaiting(reader);
    test.end(pair.client, *pair.server);
    pair.RunUntilCalled(*reader, 1);
    EXPECT_EQ(reader->error, test.expected) << reader->error.message();
  }
}

// A read that waited for bytes (its try found nothing) and got fewer than it
// asked for tells the reactor the socket is drained, and says so once; an end
// of the stream that came with those bytes is then found by PendingEnd, which
// reads nothing away.
TEST(SocketReadTest, ADrainedReadLeavesAnEndThatCameWithItsBytesForPendingEnd) {
  struct Case {
    const char* name;
    std::string bytes;  // sent while the read waits
    bool end;           // then the client ends its side
    bool drained;
    error_code pending;
  };
  const Case cases[] = {
      {"fewer bytes than the buffer, then the end", "abc", true, true, boost::asio::error::eof},
      {"fewer bytes than the buffer, nothing after", "abc", false, true, {}},
      {"a full buffer, then the end", "abcdefghij", true, false, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connected pair;
    auto reader = std::make_shared<Reader>();
    pair.StartWaiting(reader);
    pair.Send(test.bytes);
    if (test.end) pair.client.shutdown(tcp::socket::shutdown_send);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of it there before the read runs
    pair.RunUntilCalled(*reader, 1);
    ASSERT_FALSE(reader->error) << reader->error.message();
    EXPECT_EQ(reader->bytes, test.bytes.substr(0, reader->buffer.size()));
    EXPECT_EQ(reader->read.TakeDrained(), test.drained);
    EXPECT_FALSE(reader->read.TakeDrained()) << "said once";
    const int descriptor = pair.server->native_handle();
    if (test.drained) {
      EXPECT_EQ(HttpEngine::PendingEnd(descriptor), test.pending);
    }
    if (test.end && !test.drained) {
      EXPECT_FALSE(HttpEngine::PendingEnd(descriptor)) << "bytes still wait before the end";
      Reader::Start(reader, *pair.server);
      pair.RunUntilCalled(*reader, 2);
      EXPECT_EQ(reader->bytes, test.bytes.substr(reader->buffer.size())) << "the look read nothing away";
    }
  }
}

// A server that stops closes its sockets and drops its context with reads
// pending: each read lets go of what it holds, and no reader is called.
TEST(SocketReadTest, ADroppedContextReleasesThePendingReadWithoutCallingIt) {
  Connected pair;
  int calls = 0;
  auto reader = std::make_shared<Reader>();
  reader->tally = &calls;
  const std::weak_ptr<Reader> watch = reader;
  pair.StartWaiting(reader);
  reader.reset();
  ASSERT_FALSE(watch.expired()) << "the pending read holds its reader";

  pair.server.reset();  // closed: the read's cancellation is queued, not run
  EXPECT_FALSE(watch.expired());
  pair.guard.reset();
  pair.context.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(calls, 0);
}

}  // namespace

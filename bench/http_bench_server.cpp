// The HTTP engine under load, serving through the system's HTTP model:
//   GET /small  a 13-byte answer from memory
//   GET /large  a 1 GiB body streamed in 1 MiB pieces, one write at a time
// Usage: http_bench_server PORT WORKERS. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/engine_bridge.h"
#include "http/request.h"

namespace {

constexpr std::uint64_t kPiece = 1 << 20;
// A whole number of pieces, 1024 * 1,048,576 = 1,073,741,824 bytes. The writer tests its count
// against this with ==, so a size that is not a multiple of kPiece would never match and the
// stream would not end.
constexpr std::uint64_t kLargeSize = 1024 * kPiece;

// One shared 1 MiB block written again and again: the bytes are never copied.
class LargeBody final : public Http::Body {
 public:
  explicit LargeBody(std::shared_ptr<unsigned char> piece) : piece_(std::move(piece)) {}
  bool IsSizeKnown() override { return true; }
  const unsigned char* GetData(std::uint64_t) override { return piece_.get(); }
  std::uint64_t GetSize() override { return kLargeSize; }
  std::shared_ptr<Http::Async::Job> Write(Http::Streams::WriteStream& stream,
                                          Http::Streams::AsyncWriteHandler& handler) override {
    // No variable keeps the writer: the reference it hands out with each write keeps it alive
    // between pieces. It holds `stream` and `handler` by reference, so both must outlast the
    // transfer.
    std::make_shared<Writer>(piece_, stream, handler)->Next();
    return nullptr;
  }

 private:
  class Writer final : public Http::Streams::AsyncWriteHandler, public std::enable_shared_from_this<Writer> {
   public:
    Writer(std::shared_ptr<unsigned char> piece, Http::Streams::WriteStream& stream,
           Http::Streams::AsyncWriteHandler& done)
        : piece_(std::move(piece)), stream_(stream), done_(done) {}
    void Next() {
      if (written_ == kLargeSize) return done_.OnWritten(Common::Error());
      // Counted before the write, so a completion that arrives before Write returns already sees
      // the new total. After the 1024th piece the next call finds kLargeSize and reports success
      // instead of writing.
      written_ += kPiece;
      // shared_from_this needs an owning shared_ptr, hence make_shared in LargeBody::Write.
      stream_.Write({Http::DataBlock{piece_, kPiece, kPiece}}, shared_from_this());
    }
    void OnWritten(Common::Error error) override {
      // A failed write ends the chain: the error goes to `done_` and no further piece is sent.
      if (error.IsFailure()) return done_.OnWritten(error);
      Next();
    }

   private:
    std::shared_ptr<unsigned char> piece_;
    Http::Streams::WriteStream& stream_;
    Http::Streams::AsyncWriteHandler& done_;
    std::uint64_t written_ = 0;
  };
  std::shared_ptr<unsigned char> piece_;
};

class SmallHandler final : public Http::Server::RequestHandler {
 public:
  std::shared_ptr<Http::Async::Job> Handle(std::unique_ptr<Http::Request>, std::unique_ptr<Http::Response>& response,
                                           Http::Async::ActionHandler& handler) override {
    auto answer = std::make_unique<Http::SimpleResponse>(200);
    answer->GetHeaders().Set("Content-Type", "text/plain");
    answer->SetBody(std::make_unique<Http::StringBody>("Hello, world\n"));
    // The response is set before OnComplete, so that whoever is notified finds it in place.
    response = std::move(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }
};

class LargeHandler final : public Http::Server::RequestHandler {
 public:
  // Filled once here; all answers then share the block, so nothing may write to it while downloads
  // run.
  LargeHandler() : piece_(Http::NewBytes(kPiece)) { std::memset(piece_.get(), 'x', kPiece); }
  std::shared_ptr<Http::Async::Job> Handle(std::unique_ptr<Http::Request>, std::unique_ptr<Http::Response>& response,
                                           Http::Async::ActionHandler& handler) override {
    auto answer = std::make_unique<Http::SimpleResponse>(200);
    answer->GetHeaders().Set("Content-Type", "application/octet-stream");
    answer->SetBody(std::make_unique<LargeBody>(piece_));
    response = std::move(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }

 private:
  std::shared_ptr<unsigned char> piece_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT WORKERS\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the engine starts, because new threads inherit the mask. Otherwise a signal
  // could take its default action and end the process before the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Http::Server::HandlerStore store;
  store.Register(Http::Server::SimplePath{{"/small", 0}}, 0, std::make_unique<SmallHandler>());
  store.Register(Http::Server::SimplePath{{"/large", 0}}, 0, std::make_unique<LargeHandler>());

  HTTP_ServerSettings settings;
  settings.workers = static_cast<std::uint16_t>(std::atoi(argv[2]));
  // The || chain keeps the order: a step runs only if the one before it succeeded.
  if (Http::ConvertEngineError(HTTP_Initialize(false)).IsFailure() ||
      !HTTP_Server_Initialize("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])), &settings) ||
      Http::ConvertEngineError(HTTP_Server_Run(store)).IsFailure()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::printf("ready %u\n", HTTP_Server_GetPort());
  // Stdout into a pipe is fully buffered, so without the flush a script waiting for the ready line
  // would not see it.
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  Common::IgnoreError(Http::ConvertEngineError(HTTP_Server_Stop()));  // the process ends anyway
  // Teardown runs in the reverse order of the start.
  HTTP_Server_Uninitialize();
  HTTP_Uninitialize();
  return 0;
}

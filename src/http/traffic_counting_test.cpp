/*
 * Checks the counting wrappers by comparing a snapshot's counters with bodies of known length. The
 * first tests drive the wrappers directly with small bodies, streams and handlers defined here;
 * the last one runs the engine on a local port and sends requests with curl. Bodies of unknown
 * size come in two forms: LaterBody writes after its Write call has returned, and PieceBody starts
 * each write from the end of the one before.
 */
#include "http/traffic_counting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "http/engine_bridge.h"
#include "http/fetch_request.h"
#include "http/method.h"
#include "http/statistics.h"
#include "platform/http_engine/raw_client_test_util.h"

namespace Http::Mobile {
namespace {

using Statistics::kTrafficBinary;
using Statistics::kTrafficOther;
using Counts = std::map<int, std::uint64_t>;

// Stands still, so the results do not depend on when or how long a test runs.
std::int64_t FixedClock() { return 1000; }

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Keeps the number of reports and the last error, which shows that a completion was passed on once
// and unchanged.
class CountingHandler final : public Async::ActionHandler {
 public:
  void OnComplete(Common::Error error) override {
    ++calls;
    last = std::move(error);
  }
  int calls = 0;
  Common::Error last;
};

std::string BodyText(Body& body) {
  // The largest possible minimum asks for all the data there is. A null result is taken as an
  // empty text.
  const auto* data = reinterpret_cast<const char*>(body.GetData(UINT64_MAX));
  return data ? std::string(data, body.GetSize()) : std::string();
}

TEST(TrafficCountingTest, ARequestBodyIsCountedOnceAndTheCountingRequestCannotBeChanged) {
  Statistics::Snapshot statistics(0, &FixedClock);
  int context = 0;
  auto source = std::make_unique<SimpleRequest>(kHttp11, kMethodPost, "/v3/archives/a/data/contacts?x=1",
                                                std::map<std::string, std::string>{{"From", "me"}},
                                                std::make_unique<StringBody>(std::string(100, 'j')));
  source->SetContext(&context);
  source->SetPeer("peer");
  // The body is counted within this call, so the 100 bytes are expected before anything reads it.
  auto request = CreateStatisticsRequest(std::move(source), &statistics, kTrafficOther);
  // The whole map is compared, so the kind that was not used must be present with 0.
  EXPECT_EQ(statistics.GetTraffic().GetIncoming(), (Counts{{kTrafficBinary, 0}, {kTrafficOther, 100}}));

  // Each value differs from the source's, so a getter that still gives the old one shows that the
  // setter had no effect.
  request->SetContext(nullptr);
  request->SetPeer("other");
  request->SetVersion(kHttp10);
  request->SetMethod(kMethodGet);
  request->SetBody(std::make_unique<StringBody>("replaced"));
  EXPECT_EQ(request->GetContext(), &context);
  EXPECT_EQ(request->GetPeer(), "peer");
  EXPECT_EQ(request->GetVersion(), kHttp11);
  EXPECT_EQ(request->GetMethod(), kMethodPost);
  // The "?x=1" of the target is not part of the path.
  EXPECT_EQ(request->GetUri().GetPath().Path, "/v3/archives/a/data/contacts");
  std::string from;
  // The cast selects the const overload of GetHeaders, which a call through the pointer itself
  // would not use.
  EXPECT_TRUE(static_cast<const Request&>(*request).GetHeaders().TryGet("From", from));
  EXPECT_EQ(from, "me");
  EXPECT_EQ(BodyText(*request->GetBody()), std::string(100, 'j'));
  // Reading the body again counts nothing more.
  EXPECT_EQ(statistics.GetTraffic().GetIncoming(), (Counts{{kTrafficBinary, 0}, {kTrafficOther, 100}}));
  EXPECT_EQ(statistics.GetTraffic().GetOutgoing(), (Counts{{kTrafficBinary, 0}, {kTrafficOther, 0}}));
}

TEST(TrafficCountingTest, TheAnswerIsCountedAndWrappedWhenTheRequestCompletes) {
  // Sizes and errors vary independently: the 57 bytes of an answer with an error count like those
  // of a good one, while an error without an answer counts nothing.
  const struct {
    const char* name;
    int kind;
    int answerBytes;  // -1: no answer in the slot
    std::uint32_t error;
  } cases[] = {
      {"json answer", kTrafficOther, 200, 0},         {"binary answer", kTrafficBinary, 3000, 0},
      {"error answer", kTrafficOther, 57, 0x2A00034}, {"empty answer", kTrafficOther, 0, 0},
      {"no answer", kTrafficBinary, -1, 0x2A00009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Statistics::Snapshot statistics(0, &FixedClock);
    std::unique_ptr<Response> slot;
    if (c.answerBytes >= 0) {
      slot = std::make_unique<SimpleResponse>(201);
      slot->GetHeaders().Set("X-Answer", "yes");
      slot->SetBody(std::make_unique<StringBody>(std::string(c.answerBytes, 'a')));
    }
    CountingHandler next;
    auto handler = CreateStatisticsActionHandler(slot, next, &statistics, c.kind);
    EXPECT_EQ(statistics.GetTraffic().GetOutgoing()[c.kind], 0u);  // nothing before the completion
    // Called by hand after the slot has been filled, in place of the engine.
    handler->OnComplete(c.error ? Common::Error(c.error, "failed", ERROR_LOCATION) : Common::Error());

    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(next.last.GetCode(), c.error);
    // max turns the -1 that marks a missing answer into 0 expected bytes.
    EXPECT_EQ(statistics.GetTraffic().GetOutgoing()[c.kind], static_cast<std::uint64_t>(std::max(c.answerBytes, 0)));
    // The two kinds are 0 and 1, so 1 - kind is the other one.
    EXPECT_EQ(statistics.GetTraffic().GetOutgoing()[1 - c.kind], 0u);
    EXPECT_EQ(statistics.GetTraffic().GetIncoming()[c.kind], 0u);
    if (c.answerBytes < 0) {
      EXPECT_EQ(slot, nullptr);
      // Without an answer there is no wrapper for the checks below to look at.
      continue;
    }
    ASSERT_NE(slot, nullptr);
    slot->SetStatus(500);
    slot->SetBody(std::make_unique<StringBody>("replaced"));
    // Still 201 and not 500, because the wrapper ignores both setters above.
    EXPECT_EQ(slot->GetStatus(), 201);
    EXPECT_EQ(BodyText(*slot->GetBody()), std::string(c.answerBytes, 'a'));
    std::string answer;
    EXPECT_TRUE(slot->GetHeaders().TryGet("X-Answer", answer));
  }
}

// Collects what is written to it; every write ends at once.
class CollectingStream final : public Streams::WriteStream {
 public:
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error) override { return Common::Error(); }
  void Write(std::vector<DataBlock> blocks, std::shared_ptr<Streams::AsyncWriteHandler> handler) override {
    for (const DataBlock& block : blocks) written.append(reinterpret_cast<const char*>(block.data.get()), block.size);
    // Reports the end before Write returns, so a handler that writes again from OnWritten would
    // re-enter this method.
    handler->OnWritten(Common::Error());
  }
  Common::Error Close() override { return Common::Error(); }
  std::string written;
};

// Serves both as the handler of a single write and as the one that hears the end of a whole body.
class EndHandler final : public Streams::AsyncWriteHandler {
 public:
  void OnWritten(Common::Error error) override {
    ++ends;
    last = std::move(error);
  }
  int ends = 0;
  Common::Error last;
};

DataBlock Block(const std::string& text) {
  auto bytes = NewBytes(text.size());
  // memcpy needs valid pointers even for 0 bytes, which an allocation of size 0 might not give.
  if (!text.empty()) std::memcpy(bytes.get(), text.data(), text.size());
  return {bytes, text.size(), text.size()};
}

// A body of unknown size that writes nothing until told: each Step writes
// the next list of pieces into the stream it was given, after Write has
// returned (as the engine's stream would ask for more).
class LaterBody final : public Body {
 public:
  explicit LaterBody(std::vector<std::vector<std::string>> writes) : writes_(std::move(writes)) {}
  bool IsSizeKnown() override { return false; }
  const unsigned char* GetData(std::uint64_t) override { return nullptr; }
  std::uint64_t GetSize() override { return 12345; }  // an estimate that must not be counted
  std::shared_ptr<Async::Job> Write(Streams::WriteStream& stream, Streams::AsyncWriteHandler& handler) override {
    // The plain pointer is used after this call has returned. Behind the wrapper it points at the
    // counting stream, so the steps would write into a destroyed object if StatisticsBody did not
    // keep that stream.
    stream_ = &stream;
    handler_ = &handler;
    return nullptr;
  }
  // Writes one list per call and gives true; with no list left it reports the end and gives false.
  // Write must have been called before, as both pointers are null until then.
  bool Step() {
    if (next_ == writes_.size()) {
      handler_->OnWritten(Common::Error());
      return false;
    }
    std::vector<DataBlock> blocks;
    for (const std::string& piece : writes_[next_]) blocks.push_back(Block(piece));
    ++next_;
    // Each list gets a handler of its own that nobody looks at, so the test's handler hears only
    // the final report.
    stream_->Write(std::move(blocks), std::make_shared<EndHandler>());
    return true;
  }

 private:
  std::vector<std::vector<std::string>> writes_;
  std::size_t next_ = 0;
  Streams::WriteStream* stream_ = nullptr;
  Streams::AsyncWriteHandler* handler_ = nullptr;
};

TEST(TrafficCountingTest, AnAnswerOfUnknownSizeIsCountedAsItIsWritten) {
  Statistics::Snapshot statistics(0, &FixedClock);
  std::unique_ptr<Response> slot = std::make_unique<SimpleResponse>(200);
  auto body = std::make_unique<LaterBody>(
      std::vector<std::vector<std::string>>{{"abc", "", "de"}, {std::string(1000, 'x')}, {"z"}});
  // Taken before the body is moved into the slot, since the test needs Step later. The move passes
  // on ownership and leaves the object where it is.
  LaterBody& later = *body;
  slot->SetBody(std::move(body));
  CountingHandler next;
  // The completion handler is a temporary and gone after this line; the wrapped response left in
  // the slot does not need it.
  CreateStatisticsActionHandler(slot, next, &statistics, kTrafficBinary)->OnComplete(Common::Error());
  EXPECT_EQ(statistics.GetTraffic().GetOutgoing()[kTrafficBinary], 0u);  // the estimate is not counted

  CollectingStream stream;
  EndHandler end;
  EXPECT_EQ(slot->GetBody()->Write(stream, end), nullptr);
  // Running totals: 3 + 0 + 2 = 5, then 1000 more, then 1 more.
  const std::uint64_t expected[] = {5, 1005, 1006};
  for (std::uint64_t total : expected) {
    ASSERT_TRUE(later.Step());  // the counting stream is still alive after Write returned
    EXPECT_EQ(statistics.GetTraffic().GetOutgoing()[kTrafficBinary], total);
  }
  EXPECT_FALSE(later.Step());
  EXPECT_EQ(end.ends, 1);
  EXPECT_EQ(stream.written, "abcde" + std::string(1000, 'x') + "z");
  EXPECT_EQ(statistics.GetTraffic().GetOutgoing()[kTrafficOther], 0u);
}

// Wraps request and completion as a session-bound handler does, and answers
// from the request it got: a JSON-like answer of twice the body's size, or,
// for binary paths, a body of unknown size written in pieces.
class CountedHandler final : public Server::RequestHandler {
 public:
  explicit CountedHandler(Statistics::Snapshot& statistics) : statistics_(statistics) {}
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    // The path has to be read before the request is given up below.
    const int kind = Statistics::IsJsonPath(request->GetUri().GetPath().Path) ? kTrafficOther : kTrafficBinary;
    // The counting request is built on what FetchRequest returns. The original is dropped right
    // after, so the rest works with the fetched request alone.
    auto counted = CreateStatisticsRequest(FetchRequest(*request), &statistics_, kind);
    request.reset();
    // Made while the answer is still to come. It looks into `response` only in OnComplete, so the
    // answer must be assigned before that call.
    auto completion = CreateStatisticsActionHandler(response, handler, &statistics_, kind);
    auto answer = std::make_unique<SimpleResponse>(200);
    if (kind == kTrafficOther) {
      // The size is asked through the counting wrapper, which adds nothing: 100 bytes in give 200
      // out and are still counted once.
      answer->SetBody(std::make_unique<StringBody>(std::string(2 * counted->GetBody()->GetSize(), 'r')));
    } else {
      answer->SetBody(std::make_unique<PieceBody>());
    }
    response = std::move(answer);
    completion->OnComplete(Common::Error());
    return nullptr;
  }

 private:
  // Writes "0123456789" ten times, one write each, then ends.
  class PieceBody final : public Body {
   public:
    bool IsSizeKnown() override { return false; }
    const unsigned char* GetData(std::uint64_t) override { return nullptr; }
    std::uint64_t GetSize() override { return 0; }
    std::shared_ptr<Async::Job> Write(Streams::WriteStream& stream, Streams::AsyncWriteHandler& handler) override {
      // Has to be owned by a shared_ptr, because shared_from_this is used for each write. The
      // local pointer ends with this call; from then on the handler passed to the stream keeps the
      // writer alive.
      auto writer = std::make_shared<Writer>(stream, handler);
      // A first report of success starts the chain, though nothing has been written yet.
      writer->OnWritten(Common::Error());
      return nullptr;
    }

   private:
    class Writer final : public Streams::AsyncWriteHandler, public std::enable_shared_from_this<Writer> {
     public:
      Writer(Streams::WriteStream& stream, Streams::AsyncWriteHandler& done) : stream_(stream), done_(done) {}
      void OnWritten(Common::Error error) override {
        // Ends on a failure or after ten writes and passes on the error as it is, so the outer
        // handler hears exactly how the body ended.
        if (error.IsFailure() || left_ == 0) return done_.OnWritten(error);
        // Lowered before the write, because a stream may report the end before its Write returns.
        // Done afterwards, such a stream would make the calls nest without end.
        --left_;
        stream_.Write({Block("0123456789")}, shared_from_this());
      }

     private:
      Streams::WriteStream& stream_;
      Streams::AsyncWriteHandler& done_;
      int left_ = 10;
    };
  };

  Statistics::Snapshot& statistics_;
};

TEST(TrafficCountingTest, CountsTheBodiesOfRequestsServedByTheEngine) {
  Statistics::Snapshot statistics(0, &FixedClock);
  Server::HandlerStore store;
  // The store takes over the handler, which refers to the snapshot. The snapshot is declared first
  // and is therefore destroyed last.
  store.Register(Server::WildcardPath{{"/v3/*", kMethodAny}}, 0, std::make_unique<CountedHandler>(statistics));
  ASSERT_TRUE(ConvertEngineError(HTTP_Initialize(false)).IsSuccess());
  HTTP_ServerSettings settings;
  // Port 0 lets the system choose a free port, which is read back once the server runs.
  ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
  ASSERT_TRUE(ConvertEngineError(HTTP_Server_Run(store)).IsSuccess());
  const unsigned port = HTTP_Server_GetPort();
  auto curl = [&](const std::string& arguments) {
    // Error output is merged into the result, so a failing curl shows its message in the
    // comparison.
    return HttpTesting::RunCommand("curl -sS " + arguments + " 2>&1").output;
  };

  // Handled as the other kind: 100 bytes come in and twice as many go out.
  EXPECT_EQ(curl("--data-binary " + std::string(100, 'j') + " '" + HttpTesting::Url(port, "/v3/a/data/contacts") + "'"),
            std::string(200, 'r'));
  // Handled as binary: 20 bytes come in, and ten writes of 10 bytes arrive as one text of 100.
  EXPECT_EQ(curl("-X PUT --data-binary 0123456789abcdefghij '" + HttpTesting::Url(port, "/v3/a/data/x/body/0") + "'"),
            Repeat("0123456789", 10));

  // The server is stopped before the counters are compared, and the shutdown calls mirror the
  // order of the start.
  EXPECT_TRUE(ConvertEngineError(HTTP_Server_Stop()).IsSuccess());
  HTTP_Server_Uninitialize();
  HTTP_Uninitialize();
  EXPECT_EQ(statistics.GetTraffic().GetIncoming(), (Counts{{kTrafficBinary, 20}, {kTrafficOther, 100}}));
  EXPECT_EQ(statistics.GetTraffic().GetOutgoing(), (Counts{{kTrafficBinary, 100}, {kTrafficOther, 200}}));
}

}  // namespace
}  // namespace Http::Mobile

#include "http/engine_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/utf8.h"
#include "file/temp_dir_test_util.h"
#include "http/method.h"
#include "platform/http_engine/raw_client_test_util.h"

namespace Http::Server {
namespace {

using HttpTesting::RawExchange;
using HttpTesting::RunCommand;
using HttpTesting::Url;

// Answers with what it saw of the request: the handler's name, method, path,
// query, a header and the body's size.
class EchoHandler final : public RequestHandler {
 public:
  explicit EchoHandler(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    std::string agent = "-";
    request->GetHeaders().TryGet("X-Test", agent);
    const std::string text = name_ + " " + MethodName(request->GetMethod()) + " " + request->GetUri().GetPath().Path +
                             " " + request->GetUri().GetQuery() + " " + agent + " " +
                             std::to_string(request->GetBody()->GetSize()) + " " +
                             (request->GetPeer().rfind("127.0.0.1:", 0) == 0 ? "peer" : "nopeer");
    auto answer = std::make_unique<SimpleResponse>(200);
    answer->GetHeaders().Set("X-Handler", name_);
    answer->SetBody(std::make_unique<StringBody>(text));
    response = std::move(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }

 private:
  std::string name_;
};

// Sets two cookies, one header line each.
class CookieHandler final : public RequestHandler {
 public:
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> /*request*/, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    auto answer = std::make_unique<SimpleResponse>(204);
    answer->GetHeaders().Append("Set-Cookie", "first=1; HttpOnly");
    answer->GetHeaders().Append("Set-Cookie", "second=2; HttpOnly");
    response = std::move(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }
};

// Answers with the values of the Cookie and X-Test headers as it finds them.
class HeaderEchoHandler final : public RequestHandler {
 public:
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    std::string cookie = "-", test = "-";
    request->GetHeaders().TryGet("Cookie", cookie);
    request->GetHeaders().TryGet("X-Test", test);
    auto answer = std::make_unique<SimpleResponse>(200);
    answer->SetBody(std::make_unique<StringBody>(cookie + "|" + test));
    response = std::move(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }
};

// Answers with the size and a checksum of the body it received.
class ChecksumHandler final : public RequestHandler {
 public:
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    Body& body = *request->GetBody();
    const unsigned char* data = body.GetData(UINT64_MAX);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < body.GetSize(); ++i) sum = sum * 31 + data[i];
    auto answer = std::make_unique<SimpleResponse>(201);
    answer->SetBody(std::make_unique<StringBody>(std::to_string(body.GetSize()) + " " + std::to_string(sum)));
    response = std::move(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }
};

// A body of unknown size that writes its pieces one write at a time, each
// after the previous one is on the socket.
class PieceBody final : public Body {
 public:
  explicit PieceBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  bool IsSizeKnown() override { return false; }
  const unsigned char* GetData(std::uint64_t) override { return nullptr; }
  std::uint64_t GetSize() override { return 0; }
  std::shared_ptr<Async::Job> Write(Streams::WriteStream& stream, Streams::AsyncWriteHandler& handler) override {
    auto writer = std::make_shared<Writer>(pieces_, stream, handler);
    writer->Next();
    return nullptr;
  }

 private:
  class Writer final : public Streams::AsyncWriteHandler, public std::enable_shared_from_this<Writer> {
   public:
    Writer(std::vector<std::string> pieces, Streams::WriteStream& stream, Streams::AsyncWriteHandler& done)
        : pieces_(std::move(pieces)), stream_(stream), done_(done) {}
    void Next() {
      if (index_ == pieces_.size()) return done_.OnWritten(Common::Error());
      const std::string& piece = pieces_[index_++];
      auto bytes = NewBytes(piece.size());
      std::copy(piece.begin(), piece.end(), bytes.get());
      stream_.Write({DataBlock{bytes, piece.size(), piece.size()}}, shared_from_this());
    }
    void OnWritten(Common::Error error) override {
      if (error.IsFailure()) return done_.OnWritten(error);
      Next();
    }

   private:
    std::vector<std::string> pieces_;
    std::size_t index_ = 0;
    Streams::WriteStream& stream_;
    Streams::AsyncWriteHandler& done_;
  };
  std::vector<std::string> pieces_;
};

class StreamingHandler final : public RequestHandler {
 public:
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request>, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    auto answer = std::make_unique<SimpleResponse>(200);
    answer->SetBody(std::make_unique<PieceBody>(std::vector<std::string>{"one,", "two,", "three"}));
    response = std::move(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }
};

// Answers an in-memory body of as many blocks as the query names ("b0,", "b1," ...).
class BlocksHandler final : public RequestHandler {
 public:
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    std::vector<DataBlock> blocks;
    for (int i = 0; i < std::stoi(request->GetUri().GetQuery()); ++i) {
      const std::string text = "b" + std::to_string(i) + ",";
      auto bytes = NewBytes(text.size() + 8);  // blocks may be larger than what counts of them
      std::copy(text.begin(), text.end(), bytes.get());
      blocks.push_back(DataBlock{bytes, text.size(), text.size() + 8});
    }
    auto answer = std::make_unique<SimpleResponse>(200);
    answer->SetBody(std::make_unique<BlockChainBody>(std::move(blocks)));
    response = std::move(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }
};

// Fails, after storing an error answer of status `answer` (none for 0).
class FailingHandler final : public RequestHandler {
 public:
  FailingHandler(bool throws, std::uint16_t answer) : throws_(throws), answer_(answer) {}
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request>, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    if (answer_ != 0) response = std::make_unique<SimpleResponse>(answer_);
    const Common::Error error(0x2A00009, "work failed", ERROR_LOCATION);
    if (throws_) Common::ThrowError(error);
    handler.OnComplete(error);
    return nullptr;
  }

 private:
  bool throws_;
  std::uint16_t answer_;
};

// Keeps the request pending until the test completes it; counts cancels.
class PendingHandler final : public RequestHandler {
 public:
  class CountingJob final : public Async::Job {
   public:
    explicit CountingJob(PendingHandler& owner) : owner_(owner) {}
    void Cancel() override {
      std::lock_guard<std::mutex> lock(owner_.mutex);
      ++owner_.cancels;
      owner_.changed.notify_all();
    }

   private:
    PendingHandler& owner_;
  };

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request>, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    std::lock_guard<std::mutex> lock(mutex);
    slot = &response;
    pending = &handler;
    changed.notify_all();
    return std::make_shared<CountingJob>(*this);
  }

  template <typename Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), predicate);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<Response>* slot = nullptr;
  Async::ActionHandler* pending = nullptr;
  int cancels = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Register(SimplePath{{"/session", kMethodPost}}, 0, std::make_unique<EchoHandler>("exact"));
    store_.Register(WildcardPath{{"*/backups/*/commit", kMethodPost}}, 0, std::make_unique<EchoHandler>("wildcard"));
    store_.Register(RegexPath{{"^(/v[0-9]+)?/archives/$", kMethodGet}}, 0, std::make_unique<EchoHandler>("regex"));
    store_.Register(SimplePath{{"/any", kMethodAny}}, 0, std::make_unique<EchoHandler>("any"));
    store_.Register(SimplePath{{"/upload", kMethodPut}}, 0, std::make_unique<ChecksumHandler>());
    store_.Register(SimplePath{{"/headers", kMethodGet}}, 0, std::make_unique<HeaderEchoHandler>());
    store_.Register(SimplePath{{"/cookies", kMethodGet}}, 0, std::make_unique<CookieHandler>());
    store_.Register(SimplePath{{"/stream", kMethodGet}}, 0, std::make_unique<StreamingHandler>());
    store_.Register(SimplePath{{"/blocks", kMethodAny}}, 0, std::make_unique<BlocksHandler>());
    store_.Register(SimplePath{{"/fails", kMethodGet}}, 0, std::make_unique<FailingHandler>(false, 0));
    store_.Register(SimplePath{{"/fails-answered", kMethodGet}}, 0, std::make_unique<FailingHandler>(false, 401));
    store_.Register(SimplePath{{"/throws", kMethodGet}}, 0, std::make_unique<FailingHandler>(true, 0));
    auto pending = std::make_unique<PendingHandler>();
    pending_ = pending.get();
    store_.Register(SimplePath{{"/pending", kMethodGet}}, 0, std::move(pending));

    ASSERT_TRUE(ConvertEngineError(HTTP_Initialize(false)).IsSuccess());
    HTTP_ServerSettings settings;
    ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
    const Common::Error error = ConvertEngineError(HTTP_Server_Run(store_));
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
    port_ = HTTP_Server_GetPort();
  }

  void TearDown() override {
    EXPECT_TRUE(ConvertEngineError(HTTP_Server_Stop()).IsSuccess());
    EXPECT_TRUE(ConvertEngineError(HTTP_Server_Stop()).IsSuccess());  // a second stop is harmless
    HTTP_Server_Uninitialize();
    HTTP_Uninitialize();
  }

  std::string Curl(const std::string& arguments) { return RunCommand("curl -sS " + arguments + " 2>&1").output; }

  HandlerStore store_;
  PendingHandler* pending_ = nullptr;
  unsigned port_ = 0;
};

TEST_F(BridgeTest, HandlersOfEveryKindSeeTheirRequest) {
  const struct {
    const char* method;
    const char* path;
    const char* answer;
  } cases[] = {
      {"POST", "/session", "exact POST /session  t 0 peer"},
      {"POST", "/v1/backups/x%2Fy/commit?force=1", "wildcard POST /v1/backups/x%2Fy/commit force=1 t 0 peer"},
      {"GET", "/v3/archives/", "regex GET /v3/archives/  t 0 peer"},
      {"GET", "/archives/", "regex GET /archives/  t 0 peer"},
      {"DELETE", "/any", "any DELETE /any  t 0 peer"},
      {"PATCH", "/any?q", "any PATCH /any q t 0 peer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl(std::string("-X ") + c.method + " -H 'X-Test: t' '" + Url(port_, c.path) + "'"), c.answer);
  }
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -X GET " + Url(port_, "/session")), "404");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -X PUT " + Url(port_, "/v1/archives/")), "404");

  // One connection for several requests; the handler's own header arrives.
  const std::string reused = Curl("-v -X DELETE " + Url(port_, "/any") + " " + Url(port_, "/any"));
  EXPECT_NE(reused.find("Re-using existing connection"), std::string::npos) << reused;
  EXPECT_NE(reused.find("X-Handler: any"), std::string::npos);
}

TEST_F(BridgeTest, EveryValueOfAHeaderTravelsOnALineOfItsOwn) {
  const std::string answer = RawExchange(port_, "GET /cookies HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nSet-Cookie: first=1; HttpOnly\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSet-Cookie: second=2; HttpOnly\r\n"), std::string::npos) << head;
}

// Handlers look headers up by their usual spelling; clients may send any.
TEST_F(BridgeTest, HeaderNamesReachHandlersInTheirUsualSpellingAndRepeatsAreJoined) {
  const struct {
    const char* headers;
    const char* seen;
  } cases[] = {
      {"Cookie: a=1\r\n", "a=1|-"},
      {"cookie: a=1\r\n", "a=1|-"},
      {"cookie: a=1\r\nCOOKIE: b=2\r\nCookie: c=3\r\n", "a=1; b=2; c=3|-"},
      {"x-test: one\r\nX-TEST: two\r\n", "-|one, two"},
      {"X-Test: one\r\ncOoKiE: s=x\r\nx-tEsT: two\r\n", "s=x|one, two"},
      {"x-test: lower\r\n", "-|lower"},
      {"X-TEST: upper\r\n", "-|upper"},
  };
  for (const auto& c : cases) {
    const std::string answer = RawExchange(
        port_, std::string("GET /headers HTTP/1.1\r\nHost: h\r\n") + c.headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.seen) << c.headers;
  }
}

TEST_F(BridgeTest, HeadHasNoBody) {
  const std::string head = RawExchange(port_, "HEAD /any HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  const std::string body = "any HEAD /any  - 0 peer";  // what a GET-like answer would hold
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST_F(BridgeTest, BodyOfUnknownSizeArrivesChunked) {
  const std::string raw = RawExchange(port_, "GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  EXPECT_NE(raw.find("4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n"), std::string::npos) << raw;
  EXPECT_EQ(Curl(Url(port_, "/stream")), "one,two,three");
}

// In-memory bodies go to the engine in one write of their blocks, however
// many; each block sends only the bytes that count, and HEAD sends none.
TEST_F(BridgeTest, InMemoryBodiesArriveWholeWhateverTheirNumberOfBlocks) {
  for (const int blocks : {0, 1, 2, 4, 5, 12}) {
    std::string expected;
    for (int i = 0; i < blocks; ++i) expected += "b" + std::to_string(i) + ",";
    const std::string query = "/blocks?" + std::to_string(blocks);
    const std::string answer =
        RawExchange(port_, "GET " + query + " HTTP/1.1\r\nHost: h\r\n\r\nHEAD " + query +
                               " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string length = "Content-Length: " + std::to_string(expected.size()) + "\r\n";
    const std::size_t second = answer.find("HTTP/1.1 200 ", 1);
    ASSERT_NE(second, std::string::npos) << answer;
    const std::string get = answer.substr(0, second);
    EXPECT_NE(get.find(length), std::string::npos) << get;
    EXPECT_EQ(get.substr(get.find("\r\n\r\n") + 4), expected) << blocks;
    const std::string head = answer.substr(second);
    EXPECT_NE(head.find(length), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << blocks;
  }
}

TEST_F(BridgeTest, FailedWorkSendsItsStoredAnswerElse500) {
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url(port_, "/fails")), "500");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url(port_, "/fails-answered")), "401");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url(port_, "/throws")), "500");
}

TEST_F(BridgeTest, LargePutWithExpectContinueArrivesIntact) {
  TestTempDir dir;
  std::string content(5 * 1024 * 1024, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 131 + (i >> 12));
    sum = sum * 31 + static_cast<unsigned char>(content[i]);
  }
  const std::string body = dir.Write("body", content);
  const std::string answer =
      Curl("-v -X PUT -H 'Expect: 100-continue' --data-binary @" + body + " " + Url(port_, "/upload"));
  EXPECT_NE(answer.find("HTTP/1.1 100 Continue"), std::string::npos) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 201 Created"), std::string::npos);
  EXPECT_NE(answer.find(std::to_string(content.size()) + " " + std::to_string(sum)), std::string::npos);
}

TEST_F(BridgeTest, ClientAbortCancelsTheJobExactlyOnce) {
  const int fd = HttpTesting::Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(HttpTesting::SendAll(fd, "GET /pending HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(pending_->WaitFor([&] { return pending_->pending != nullptr; }));
  ::close(fd);
  ASSERT_TRUE(pending_->WaitFor([&] { return pending_->cancels > 0; }));

  // The work ends as usual; its answer has nowhere to go.
  *pending_->slot = std::make_unique<SimpleResponse>(200);
  pending_->pending->OnComplete(Common::Error());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(pending_->mutex);
  EXPECT_EQ(pending_->cancels, 1);
}

TEST(EngineErrorTest, HandlesBecomeErrors) {
  EXPECT_TRUE(ConvertEngineError(nullptr).IsSuccess());
  ASSERT_TRUE(ConvertEngineError(HTTP_Initialize(false)).IsSuccess());
  const Common::Error error = ConvertEngineError(HTTP_Initialize(false));
  HTTP_Uninitialize();
  EXPECT_EQ(error.GetCode(), 0x2A20001u);
  std::string text;
  Common::TryConvertToUtf8(text, error.Describe().c_str(), -1);
  EXPECT_EQ(text, "The engine is already initialised.");
  ASSERT_NE(error.GetRecord(), nullptr);
  EXPECT_STREQ(error.GetLocation().function, "HTTP_Initialize");
  EXPECT_GT(error.GetLocation().line, 0u);
}

}  // namespace
}  // namespace Http::Server

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http_engine/http_engine.h"
#include "platform/http_engine/raw_client_test_util.h"
#include "platform/http_engine/timeouts.h"

namespace {

using namespace HttpEngine;
using HttpTesting::RawExchange;
using HttpTesting::RunCommand;
using HttpTesting::Url;

std::shared_ptr<unsigned char> Bytes(const std::string& text) {
  std::shared_ptr<unsigned char> data(new unsigned char[text.size() + 1], std::default_delete<unsigned char[]>());
  std::memcpy(data.get(), text.data(), text.size());
  return data;
}

// Forwards a piece's end to the whole body's end.
class Forward final : public WriteHandler {
 public:
  explicit Forward(std::function<void(HTTP_Error)> next) : next_(std::move(next)) {}
  void OnWritten(HTTP_Error error) override { next_(error); }

 private:
  std::function<void(HTTP_Error)> next_;
};

// An answer whose body is written as the given pieces, one write each (or
// `piecesPerWrite` at a time, each piece a block of the write).
class TestResponse final : public Response {
 public:
  TestResponse(std::uint16_t status, std::vector<std::string> pieces, bool sizeKnown = true, HeaderList headers = {})
      : status_(status), pieces_(std::move(pieces)), sizeKnown_(sizeKnown), headers_(std::move(headers)) {}
  // Writes `count` pieces at a time; counts the writes that fail in `failures`.
  void WriteAtOnce(std::size_t count) { piecesPerWrite_ = count; }
  void CountFailuresIn(std::atomic<int>& failures) { failures_ = &failures; }
  std::uint16_t Status() const override { return status_; }
  void Headers(HeaderList& headers) const override { headers = headers_; }
  bool IsSizeKnown() const override { return sizeKnown_; }
  std::uint64_t Size() const override {
    std::uint64_t size = 0;
    for (const auto& piece : pieces_) size += piece.size();
    return size;
  }
  std::shared_ptr<Job> WriteBody(ResponseStream& stream, BodyHandler& done) override {
    WriteFrom(0, stream, done);
    return nullptr;
  }

 private:
  void WriteFrom(std::size_t index, ResponseStream& stream, BodyHandler& done) {
    if (index == pieces_.size()) return done.OnBodyWritten(true);
    const std::size_t end = std::min(pieces_.size(), index + piecesPerWrite_);
    std::vector<Block> blocks;
    for (std::size_t i = index; i < end; ++i) blocks.push_back({Bytes(pieces_[i]), pieces_[i].size()});
    stream.Write(blocks, std::make_shared<Forward>([this, end, &stream, &done](HTTP_Error error) {
                   if (error) {
                     HTTP_DeleteError(error);
                     if (failures_) ++*failures_;
                     return done.OnBodyWritten(false);
                   }
                   WriteFrom(end, stream, done);
                 }));
  }
  std::uint16_t status_;
  std::vector<std::string> pieces_;
  bool sizeKnown_;
  HeaderList headers_;
  std::size_t piecesPerWrite_ = 1;
  std::atomic<int>* failures_ = nullptr;
};

// An answer whose body fails before its first piece.
class FailingBodyResponse final : public Response {
 public:
  std::uint16_t Status() const override { return 200; }
  void Headers(HeaderList& headers) const override { headers.clear(); }
  bool IsSizeKnown() const override { return false; }
  std::uint64_t Size() const override { return 0; }
  std::shared_ptr<Job> WriteBody(ResponseStream&, BodyHandler& done) override {
    done.OnBodyWritten(false);
    return nullptr;
  }
};

using HandleFunction = std::function<std::shared_ptr<Job>(Request&, Completion&)>;

class FunctionHandler final : public Handler {
 public:
  explicit FunctionHandler(HandleFunction function) : function_(std::move(function)) {}
  std::shared_ptr<Job> Handle(Request& request, Completion& completion) override {
    return function_(request, completion);
  }

 private:
  HandleFunction function_;
};

// Answers 200 with `text` at once.
HandleFunction Answer(std::string text) {
  return [text](Request&, Completion& completion) {
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{text}));
    return std::shared_ptr<Job>();
  };
}

class TestRoutes final : public RouteTable {
 public:
  void Add(PatternKind kind, std::string pattern, std::uint8_t method, HandleFunction function) {
    routes_.push_back({kind, std::move(pattern), method, std::make_unique<FunctionHandler>(std::move(function))});
  }
  void Visit(RouteVisitor& visitor) override {
    for (auto& route : routes_) visitor.OnRoute(route.kind, route.pattern, route.method, 0, *route.handler);
  }

 private:
  struct Route {
    PatternKind kind;
    std::string pattern;
    std::uint8_t method;
    std::unique_ptr<FunctionHandler> handler;
  };
  std::vector<Route> routes_;
};

std::string ErrorText(HTTP_Error error) {
  std::vector<unsigned char> bytes(HTTP_SerializeError(error, nullptr, 0));
  HTTP_SerializeError(error, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  HTTP_DeleteError(error);
  return std::string(reinterpret_cast<const char*>(bytes.data()) + 13);  // after version, code and site id
}

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HTTP_Error error = HTTP_Server_Stop()) ADD_FAILURE() << ErrorText(error);
    HTTP_Server_Uninitialize();
    HTTP_Uninitialize();
  }

  // Starts a server for `routes` on a free loopback port.
  void Start(std::shared_ptr<TestRoutes> routes, HTTP_ServerSettings settings = {}) {
    ASSERT_EQ(HTTP_Initialize(settings.https != 0), nullptr);
    ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
    HTTP_Error error = HTTP_Server_Run(std::move(routes));
    ASSERT_EQ(error, nullptr) << ErrorText(error);
    port_ = HTTP_Server_GetPort();
    ASSERT_NE(port_, 0u);
  }

  std::string Get(const std::string& path, const std::string& method = "GET") {
    return RawExchange(port_, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  unsigned port_ = 0;
};

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The bodies of several HTTP/1.1 answers read from one connection, in order,
// chunk framing included: what follows each head up to the next status line.
std::vector<std::string> BodiesOf(const std::string& answers) {
  static const std::string kStatus = "HTTP/1.1 ";
  std::vector<std::string> bodies;
  for (std::size_t at = answers.find(kStatus); at != std::string::npos;) {
    const std::size_t head = answers.find("\r\n\r\n", at);
    if (head == std::string::npos) break;
    const std::size_t start = head + 4;
    at = answers.find(kStatus, start);
    bodies.push_back(answers.substr(start, at == std::string::npos ? std::string::npos : at - start));
  }
  return bodies;
}

// "SIZE SUM" of the bytes, as the upload routes answer them, to compare with
// what was sent.
std::string SizeAndSum(const unsigned char* bytes, std::uint64_t size) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < size; ++i) sum = sum * 31 + bytes[i];
  return std::to_string(size) + " " + std::to_string(sum);
}

std::string SizeAndSum(const std::string& bytes) {
  return SizeAndSum(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Bytes that differ from place to place, so that a piece lost or moved shows.
std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  return bytes;
}

TEST_F(EngineTest, RoutesByKindOrderAndMethod) {
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Regex, "^(/v[0-9]+)?/archives/$", 0, Answer("regex"));
  routes->Add(PatternKind::Wildcard, "*/backups/*/commit", 2, Answer("wildcard"));
  routes->Add(PatternKind::Exact, "/session", 3, Answer("exact-put"));
  routes->Add(PatternKind::Exact, "/session", kMethodAny, Answer("exact-any"));
  routes->Add(PatternKind::Wildcard, "/a%2Fb*", 0, Answer("raw"));
  routes->Add(PatternKind::Wildcard, "/*", kMethodAny, Answer("late-any"));
  Start(routes);

  const struct {
    const char* method;
    const char* path;
    const char* status;
    const char* body;
  } cases[] = {
      {"GET", "/archives/", "200", "regex"},
      {"GET", "/v2/archives/?x=1", "200", "regex"},
      {"POST", "/v1/backups/abc/commit", "200", "wildcard"},
      {"POST", "/v1/backups/abc/commit/", "200", "late-any"},  // the glob must end with the path
      {"PUT", "/session", "200", "exact-put"},
      {"DELETE", "/session", "200", "exact-any"},  // exact before patterns, any method
      {"GET", "/a%2Fb/c", "200", "raw"},           // the raw, undecoded path
      {"GET", "/archives", "200", "late-any"},
      {"GET", "nothing", "404", ""},
      {"BREW", "/session", "501", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = Get(c.path, c.method);
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.method << " " << c.path << "\n" << answer;
    EXPECT_EQ(BodyOf(answer), c.body) << c.method << " " << c.path;
  }
}

TEST_F(EngineTest, MalformedRequestsAreRefused) {
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/", kMethodAny, Answer("ok"));
  Start(routes);
  const struct {
    const char* request;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", "400"},  // CR inside a header value
      {"GET / HTTP/1.1\r\nX-A: a\nb\r\n\r\n", "400"},  // LF inside a header value
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"GET / HTTP/2.0\r\n\r\n", "400"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "404"},
  };
  for (const auto& c : cases) {
    const std::string answer = RawExchange(port_, c.request);
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.request << "\n" << answer;
  }
  const std::string longTarget = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(RawExchange(port_, longTarget).substr(9, 3), "414");
  const std::string hugeHead = "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_EQ(RawExchange(port_, hugeHead).substr(9, 3), "431");
}

// Requests a hostile client sends: each either gets its one answer or is
// refused and the connection closed, so that nothing after the head is ever
// read as a further request.
TEST_F(EngineTest, BodyFramingAndHostAreCheckedBeforeAnyHandler) {
  auto routes = std::make_shared<TestRoutes>();
  std::atomic<int> smuggled{0};
  routes->Add(PatternKind::Exact, "/", kMethodAny, [](Request& request, Completion& completion) {
    const std::string body(reinterpret_cast<const char*>(request.body.data.get()), request.body.size);
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"body=" + body}));
    return std::shared_ptr<Job>();
  });
  routes->Add(PatternKind::Exact, "/smuggled", kMethodAny, [&](Request&, Completion& completion) {
    ++smuggled;
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"smuggled"}));
    return std::shared_ptr<Job>();
  });
  Start(routes);

  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  const struct {
    std::string request;
    const char* status;
    const char* body;  // the handler's answer, for 200
  } cases[] = {
      // The last coding must be chunked, else the body's end is unknown.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next, "400", ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next, "400", ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + next, "400", ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + next, "400", ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + next,
       "400", ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + next, "400", ""},
      // A coding the engine does not decode.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk + next, "501", ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + next,
       "501", ""},
      // Transfer-Encoding with Content-Length, in either order.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 15\r\n\r\n" + chunk + next, "400",
       ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + next, "400",
       ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nTransfer-Encoding: gzip\r\n\r\n" + next, "400", ""},
      // One Host, and always one in HTTP/1.1.
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "400", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", "400", ""},
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", "400", ""},
      {"GET / HTTP/1.0\r\n\r\n", "200", "body="},
      // Sound requests still pass, chunked in any letter case.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunk, "200",
       "body=hello"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", "200", "body=hello"},
      // Empty lines before the request line are skipped.
      {"\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200", "body="},
      {"\r\n\r\n\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200", "body="},
  };
  for (const auto& c : cases) {
    const std::string answer = RawExchange(port_, c.request);
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.request << "\n" << answer;
    EXPECT_EQ(BodyOf(answer), c.body) << c.request;
    // One answer only, then the close (RawExchange reads until it).
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.request << "\n" << answer;
  }
  EXPECT_EQ(smuggled.load(), 0);
}

// Reads one answer without a body (up to its empty line) from `fd`.
std::string ReadHead(int fd) {
  std::string head;
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head += byte;
  return head;
}

TEST_F(EngineTest, EveryAnswerIsDatedAndKeepsAnHttp10KeepAlive) {
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/", 0, Answer("ok"));
  routes->Add(PatternKind::Exact, "/dated", 0, [](Request&, Completion& completion) {
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"x"}, true,
                                                       HeaderList{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
    return std::shared_ptr<Job>();
  });
  Start(routes);

  // An IMF-fixdate of now (give or take the test's own run).
  auto dateOf = [](const std::string& answer) {
    const std::size_t at = answer.find("\r\nDate: ");
    return at == std::string::npos ? std::string() : answer.substr(at + 8, answer.find("\r\n", at + 2) - at - 8);
  };
  for (const std::string& answer : {Get("/"), Get("/missing"), RawExchange(port_, "GET / HTTP/1.1\r\n\r\n")}) {
    const std::string date = dateOf(answer);
    ASSERT_EQ(date.size(), 29u) << answer;
    std::tm parts{};
    const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    ASSERT_NE(end, nullptr) << date;
    EXPECT_EQ(*end, '\0') << date;
    EXPECT_LT(std::abs(static_cast<long>(::timegm(&parts) - std::time(nullptr))), 600) << date;
  }
  const std::string own = Get("/dated");
  EXPECT_EQ(dateOf(own), "Sun, 06 Nov 1994 08:49:37 GMT") << own;
  EXPECT_EQ(own.find("Date:"), own.rfind("Date:")) << "one Date only";

  // An HTTP/1.0 client that asks to keep the connection is told so, on an
  // error as on a success, and its next request is served on the same
  // connection.
  const int fd = HttpTesting::Connect(port_);
  ASSERT_GE(fd, 0);
  for (const char* path : {"/missing", "/", "/missing"}) {
    ASSERT_TRUE(HttpTesting::SendAll(fd, std::string("GET ") + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const std::string head = ReadHead(fd);
    EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << path << "\n" << head;
    if (std::string(path) == "/") {
      char body[2];
      ASSERT_EQ(::recv(fd, body, 2, MSG_WAITALL), 2);
    }
  }
  ::close(fd);
}

TEST_F(EngineTest, NoRouteIs404WithEmptyBody) {
  Start(std::make_shared<TestRoutes>());
  const std::string answer = Get("/missing");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(answer), "");
}

TEST_F(EngineTest, CurlReusesOneConnection) {
  auto routes = std::make_shared<TestRoutes>();
  std::atomic<int> calls{0};
  routes->Add(PatternKind::Exact, "/a", 0, [&](Request& request, Completion& completion) {
    ++calls;
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{request.peer.ToString()}));
    return std::shared_ptr<Job>();
  });
  Start(routes);
  const auto result =
      RunCommand("curl -sS -v " + Url(port_, "/a") + " " + Url(port_, "/a") + " " + Url(port_, "/a") + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(calls.load(), 3);
  EXPECT_NE(result.output.find("Re-using existing connection"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Connected to"), result.output.rfind("Connected to")) << "one connection only";
}

TEST_F(EngineTest, BodyOfUnknownSizeArrivesChunked) {
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/stream", 0, [](Request&, Completion& completion) {
    completion.Complete(
        std::make_unique<TestResponse>(200, std::vector<std::string>{"first piece,", "", "second piece"}, false));
    return std::shared_ptr<Job>();
  });
  Start(routes);
  const std::string answer = Get("/stream");
  EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
  EXPECT_EQ(BodyOf(answer), "c\r\nfirst piece,\r\nc\r\nsecond piece\r\n0\r\n\r\n");
  const auto result = RunCommand("curl -sS " + Url(port_, "/stream"));
  EXPECT_EQ(result.output, "first piece,second piece");
}

// Small answers go out as one buffer (head, framing and body copied
// together), larger ones as a list. Answers on both sides of that limit, of
// known size and chunked, each written in two blocks, follow each other on
// one kept-alive connection whole and in order.
TEST_F(EngineTest, KeptAliveAnswersOnBothSidesOfTheJoinLimitArriveWhole) {
  struct Case {
    std::size_t size;
    bool sizeKnown;
  };
  const std::vector<Case> cases = {{1, true},    {2, false},    {3000, true}, {3000, false},
                                   {3990, true}, {4200, false}, {9000, true}, {9000, false}};
  std::vector<std::string> halves;  // two per case, each its own letter
  for (std::size_t i = 0; i < cases.size(); ++i) {
    halves.push_back(std::string(cases[i].size / 2, static_cast<char>('a' + 2 * i)));
    halves.push_back(std::string(cases[i].size - cases[i].size / 2, static_cast<char>('b' + 2 * i)));
  }
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/sized", 0, [&](Request& request, Completion& completion) {
    const std::size_t i = std::stoul(request.query);
    auto response = std::make_unique<TestResponse>(200, std::vector<std::string>{halves[2 * i], halves[2 * i + 1]},
                                                   cases[i].sizeKnown);
    response->WriteAtOnce(2);
    completion.Complete(std::move(response));
    return std::shared_ptr<Job>();
  });
  Start(routes);
  std::string requests;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    requests += "GET /sized?" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n";
    requests += i + 1 == cases.size() ? "Connection: close\r\n\r\n" : "\r\n";
    const std::string body = halves[2 * i] + halves[2 * i + 1];
    std::ostringstream chunk;
    chunk << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    expected.push_back(cases[i].sizeKnown ? body : chunk.str());
  }
  const std::string answers = RawExchange(port_, requests);
  const std::vector<std::string> bodies = BodiesOf(answers);
  ASSERT_EQ(bodies.size(), cases.size()) << answers.substr(0, 300);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(bodies[i] == expected[i])
        << "answer " << i << ": " << bodies[i].size() << " bytes instead of " << expected[i].size();
  }
}

// An answer that closes the connection goes out as fast as the socket takes
// it and the socket closes right behind it; whatever part the socket does not
// take at once follows asynchronously, and every write of the body still
// hears of its success, an empty one after the whole body included.
TEST_F(EngineTest, ClosingAnswersArriveWholeHoweverMuchTheSocketTakesAtOnce) {
  const std::string large(24 << 20, 'L');         // more than loopback buffers hold
  const std::vector<std::string> many(100, std::string(64, 'm'));  // more blocks than one send takes, not joined
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool sizeKnown;
    std::size_t piecesPerWrite;
    std::string request;
  };
  const std::string close = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"one piece", {"hello"}, true, 1, "GET /a" + close},
      {"empty write after the whole body", {"abc", "def", ""}, true, 1, "GET /a" + close},
      {"larger than the socket takes", {large}, true, 1, "GET /a" + close},
      {"more blocks than one send", many, true, 100, "GET /a" + close},
      {"chunked, larger than the socket takes", {large, "tail"}, false, 1, "GET /a" + close},
      {"HTTP/1.0 without keep-alive", {"old", "style"}, true, 1, "GET /a HTTP/1.0\r\nHost: x\r\n\r\n"},
      {"head of a known size", {"0123456789"}, true, 1, "HEAD /a" + close},
  };
  std::atomic<int> failures{0};
  const Case* current = nullptr;
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/a", kMethodAny, [&](Request&, Completion& completion) {
    auto response = std::make_unique<TestResponse>(200, current->pieces, current->sizeKnown);
    response->WriteAtOnce(current->piecesPerWrite);
    response->CountFailuresIn(failures);
    completion.Complete(std::move(response));
    return std::shared_ptr<Job>();
  });
  Start(routes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    std::string body;
    for (const auto& piece : c.pieces) body += piece;
    const std::string answer = RawExchange(port_, c.request);  // read up to the server's close
    ASSERT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << answer.substr(0, 200);
    if (c.request.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(BodyOf(answer), "");
    } else if (c.sizeKnown) {
      EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
      EXPECT_TRUE(BodyOf(answer) == body) << BodyOf(answer).size() << " bytes instead of " << body.size();
    } else {
      const std::string chunked = BodyOf(answer);
      EXPECT_EQ(chunked.rfind("1800000\r\n", 0), 0u);
      EXPECT_EQ(chunked.size(), large.size() + std::string("1800000\r\n\r\n4\r\ntail\r\n0\r\n\r\n").size());
      const std::string end = "\r\n4\r\ntail\r\n0\r\n\r\n";
      EXPECT_EQ(chunked.substr(chunked.size() - end.size()), end);
    }
    EXPECT_EQ(failures.load(), 0);
  }
}

TEST_F(EngineTest, HandlerContentLengthWinsAndHeadHasNoBody) {
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/file", kMethodAny, [](Request&, Completion& completion) {
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"0123456789"}, false,
                                                       HeaderList{{"Content-Length", "10"}, {"X-Kind", "file"}}));
    return std::shared_ptr<Job>();
  });
  Start(routes);
  const std::string get = Get("/file");
  EXPECT_NE(get.find("Content-Length: 10\r\n"), std::string::npos) << get;
  EXPECT_NE(get.find("X-Kind: file\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(get), "0123456789");
  const std::string head = Get("/file", "HEAD");
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_EQ(BodyOf(head), "");
}

TEST_F(EngineTest, BadAnswersCloseOrFail) {
  auto routes = std::make_shared<TestRoutes>();
  auto answer = [](std::vector<std::string> pieces, HeaderList headers) {
    return [pieces, headers](Request&, Completion& completion) {
      completion.Complete(std::make_unique<TestResponse>(200, pieces, false, headers));
      return std::shared_ptr<Job>();
    };
  };
  routes->Add(PatternKind::Exact, "/split", 0, answer({"x"}, {{"X-Bad", "a\r\nSet-Cookie: y"}}));
  routes->Add(PatternKind::Exact, "/short", 0, answer({"abc"}, {{"Content-Length", "10"}}));
  routes->Add(PatternKind::Exact, "/long", 0, answer({"abc", "defgh"}, {{"Content-Length", "4"}}));
  routes->Add(PatternKind::Exact, "/failed", 0, [](Request&, Completion& completion) {
    completion.Complete(nullptr);
    return std::shared_ptr<Job>();
  });
  routes->Add(PatternKind::Exact, "/throws", 0, [](Request&, Completion&) -> std::shared_ptr<Job> {
    throw std::runtime_error("handler failed");
  });
  routes->Add(PatternKind::Exact, "/cut", 0, [](Request&, Completion& completion) {
    completion.Complete(std::make_unique<FailingBodyResponse>());
    return std::shared_ptr<Job>();
  });
  Start(routes);

  // A body that fails before its first piece still shows its status, then
  // ends without the last chunk.
  const std::string cut = Get("/cut");
  EXPECT_EQ(cut.rfind("HTTP/1.1 200 ", 0), 0u) << cut;
  EXPECT_NE(cut.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << cut;
  EXPECT_EQ(BodyOf(cut), "");
  EXPECT_EQ(RunCommand("curl -sS " + Url(port_, "/cut") + " 2>/dev/null").status, 18);

  const std::string split = Get("/split");
  EXPECT_EQ(split.rfind("HTTP/1.1 500 ", 0), 0u) << split;
  EXPECT_EQ(split.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(Get("/failed").rfind("HTTP/1.1 500 ", 0), 0u);
  EXPECT_EQ(Get("/throws").rfind("HTTP/1.1 500 ", 0), 0u);

  // A body that falls short of, or runs past, its length closes the
  // connection: curl sees a transfer that ends early (18) and never gets more
  // bytes than announced.
  const auto shortBody = RunCommand("curl -sS " + Url(port_, "/short") + " 2>/dev/null");
  EXPECT_EQ(shortBody.status, 18);
  EXPECT_EQ(shortBody.output, "abc");
  const std::string longBody = Get("/long");
  EXPECT_NE(longBody.find("Content-Length: 4\r\n"), std::string::npos) << longBody;
  EXPECT_EQ(BodyOf(longBody), "abc");
}

TEST_F(EngineTest, LargePutWithExpectContinueAndChunkedUpload) {
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/upload", 3, [](Request& request, Completion& completion) {
    // Answers with the size and a checksum of what arrived.
    completion.Complete(std::make_unique<TestResponse>(
        200, std::vector<std::string>{SizeAndSum(request.body.data.get(), request.body.size)}));
    return std::shared_ptr<Job>();
  });
  Start(routes);

  const auto dir = std::filesystem::path(::testing::TempDir()) / ("engine_upload_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "body.bin";
  const std::string content = PatternBytes(5 * 1024 * 1024 + 17);
  std::ofstream(file, std::ios::binary) << content;
  const std::string expected = SizeAndSum(content);

  auto put = RunCommand("curl -sS -v -X PUT -H 'Expect: 100-continue' --data-binary @" + file.string() + " " +
                        Url(port_, "/upload") + " 2>&1");
  EXPECT_NE(put.output.find("HTTP/1.1 100 Continue"), std::string::npos) << put.output;
  EXPECT_NE(put.output.find(expected), std::string::npos) << put.output;
  auto chunked = RunCommand("curl -sS -X PUT -H 'Transfer-Encoding: chunked' --data-binary @" + file.string() + " " +
                            Url(port_, "/upload"));
  EXPECT_EQ(chunked.output, expected);

  // Far above the limit: 413 before any byte of the body.
  const std::string tooLarge = RawExchange(
      port_, "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n");
  EXPECT_EQ(tooLarge.rfind("HTTP/1.1 413 ", 0), 0u) << tooLarge;
  std::filesystem::remove_all(dir);
}

// A job that counts cancels; the test completes the request itself.
class CountingJob final : public Job {
 public:
  void Cancel() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++cancels;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int cancels = 0;
};

TEST_F(EngineTest, ClientAbortCancelsTheJobOnce) {
  auto routes = std::make_shared<TestRoutes>();
  auto job = std::make_shared<CountingJob>();
  std::atomic<Completion*> pending{nullptr};
  routes->Add(PatternKind::Exact, "/slow", 0, [&](Request&, Completion& completion) {
    pending = &completion;
    return job;
  });
  Start(routes);

  const int fd = HttpTesting::Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(HttpTesting::SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && !pending; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(pending.load(), nullptr);
  ::close(fd);
  {
    std::unique_lock<std::mutex> lock(job->mutex);
    ASSERT_TRUE(job->changed.wait_for(lock, std::chrono::seconds(10), [&] { return job->cancels > 0; }));
  }
  // The work still ends by completing; the answer goes nowhere.
  pending.load()->Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"late"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(job->mutex);
  EXPECT_EQ(job->cancels, 1);
}

TEST_F(EngineTest, CompletionFromAnotherThread) {
  auto routes = std::make_shared<TestRoutes>();
  std::vector<std::thread> threads;
  std::mutex mutex;
  routes->Add(PatternKind::Exact, "/later", 0, [&](Request&, Completion& completion) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.emplace_back([&completion] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"done", " later"}, false));
    });
    return std::make_shared<CountingJob>();
  });
  Start(routes);
  const auto result = RunCommand("curl -sS " + Url(port_, "/later") + " " + Url(port_, "/later"));
  EXPECT_EQ(result.output, "done laterdone later");
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& thread : threads) thread.join();
}

// Puts back every engine time-out when a test that changes them ends, however
// it ends (a failed ASSERT returns early).
class RestoresTimeouts {
 public:
  RestoresTimeouts()
      : saved_{timeouts_.idle.load(),  timeouts_.header.load(), timeouts_.io.load(),
               timeouts_.close.load(), timeouts_.sweep.load(),  timeouts_.accept.load()} {}
  ~RestoresTimeouts() {
    timeouts_.idle = saved_[0];
    timeouts_.header = saved_[1];
    timeouts_.io = saved_[2];
    timeouts_.close = saved_[3];
    timeouts_.sweep = saved_[4];
    timeouts_.accept = saved_[5];
  }
  RestoresTimeouts(const RestoresTimeouts&) = delete;
  RestoresTimeouts& operator=(const RestoresTimeouts&) = delete;

 private:
  Timeouts& timeouts_ = EngineTimeouts();
  const std::chrono::milliseconds::rep saved_[6];
};

// True when the peer closes the connection (rather than the receive time-out
// passing), with nothing sent before.
bool ClosedWithoutAnswer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(EngineTest, TimeOutsCloseIdleAndSlowClientsButNeverAWorkingHandler) {
  const RestoresTimeouts restore;
  Timeouts& timeouts = EngineTimeouts();
  timeouts.idle = 200;
  timeouts.header = 200;
  timeouts.io = 200;
  timeouts.sweep = 50;

  auto routes = std::make_shared<TestRoutes>();
  std::vector<std::thread> threads;
  std::mutex mutex;
  routes->Add(PatternKind::Exact, "/slow", 0, [&](Request&, Completion& completion) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.emplace_back([&completion] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // well past every time-out
      completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"late"}));
    });
    return std::shared_ptr<Job>();
  });
  Start(routes);

  const int idle = HttpTesting::Connect(port_);
  EXPECT_TRUE(ClosedWithoutAnswer(idle));
  ::close(idle);
  const int slowHead = HttpTesting::Connect(port_);
  ASSERT_TRUE(HttpTesting::SendAll(slowHead, "GET /slow HTTP/1.1\r\nHost: "));
  EXPECT_TRUE(ClosedWithoutAnswer(slowHead));
  ::close(slowHead);
  EXPECT_EQ(BodyOf(Get("/slow")), "late");

  std::lock_guard<std::mutex> lock(mutex);
  for (auto& thread : threads) thread.join();
}

// Deadlines count from the worker's loop clock; a worker that waited for
// work a long time must not arm a new connection's deadline from the reading
// it had before the wait.
TEST_F(EngineTest, ADeadlineArmedAfterALongIdleWaitStillGivesTheWholeTimeOut) {
  const RestoresTimeouts restore;
  Timeouts& timeouts = EngineTimeouts();
  timeouts.idle = 400;
  timeouts.header = 400;
  timeouts.sweep = 20;
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/x", 0, [](Request&, Completion& completion) {
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"fresh"}));
    return std::shared_ptr<Job>();
  });
  HTTP_ServerSettings settings;
  settings.workers = 2;
  Start(routes, settings);

  // Both workers wait for work well past the time-outs; then each of several
  // connections (spread over the workers) sends its request within them.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(HttpTesting::Connect(port_));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : clients) {
    ASSERT_TRUE(HttpTesting::SendAll(fd, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    char buffer[512];
    std::string answer;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
    EXPECT_NE(answer.find("fresh"), std::string::npos) << answer;
    ::close(fd);
  }
}

// A burst of clients is spread over the workers rather than left with the
// one that woke first: every worker serves its share, give or take the
// hand-over slack (and the accepts that race with each other).
TEST_F(EngineTest, ABurstOfClientsIsSpreadOverTheWorkers) {
  std::mutex mutex;
  std::map<std::thread::id, int> served;
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/who", 0, [&](Request&, Completion& completion) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++served[std::this_thread::get_id()];
    }
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"ok"}));
    return std::shared_ptr<Job>();
  });
  HTTP_ServerSettings settings;
  settings.workers = 4;
  Start(routes, settings);

  constexpr int kClients = 40;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(HttpTesting::Connect(port_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted, all open
  for (int fd : clients) {
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(HttpTesting::SendAll(fd, "GET /who HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (int fd : clients) {
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    EXPECT_GT(n, 0);
    ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(served.size(), 4u);
  int total = 0;
  for (const auto& [thread, count] : served) {
    EXPECT_GE(count, kClients / 4 - 4) << "a worker served " << count << " of " << kClients;
    total += count;
  }
  EXPECT_EQ(total, kClients);
}

// Writes its first two pieces at once and a third right behind them (refused:
// two are already in flight), then its last piece once the first is written.
class EagerResponse final : public Response {
 public:
  explicit EagerResponse(std::atomic<int>& refused) : refused_(refused) {}
  std::uint16_t Status() const override { return 200; }
  void Headers(HeaderList& headers) const override { headers.clear(); }
  bool IsSizeKnown() const override { return true; }
  std::uint64_t Size() const override { return 11; }
  std::shared_ptr<Job> WriteBody(ResponseStream& stream, BodyHandler& done) override {
    stream_ = &stream;
    done_ = &done;
    Send("one,", [this](HTTP_Error error) {
      if (error) return End(error);
      Send("six", [this](HTTP_Error error) { End(error); });
    });
    Send("two,", [this](HTTP_Error error) { End(error); });
    Send("ten,", [this](HTTP_Error error) {
      if (error) {
        ++refused_;
        HTTP_DeleteError(error);
      } else {
        failed_ = true;  // it must not have been taken
      }
    });
    return nullptr;
  }

 private:
  void Send(const std::string& text, std::function<void(HTTP_Error)> next) {
    const Block block{Bytes(text), text.size()};
    stream_->Write({&block, 1}, std::make_shared<Forward>(std::move(next)));
  }
  // "two," and "six" each end here; the body ends with the second of them.
  void End(HTTP_Error error) {
    if (error) {
      HTTP_DeleteError(error);
      failed_ = true;
    }
    if (++ended_ == 2) done_->OnBodyWritten(!failed_);
  }

  std::atomic<int>& refused_;
  ResponseStream* stream_ = nullptr;
  BodyHandler* done_ = nullptr;
  int ended_ = 0;
  bool failed_ = false;
};

TEST_F(EngineTest, APieceWaitsBehindTheOneOnTheSocketAndPiecesArriveInOrder) {
  std::atomic<int> refused{0};
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/eager", 0, [&](Request&, Completion& completion) {
    completion.Complete(std::make_unique<EagerResponse>(refused));
    return std::shared_ptr<Job>();
  });
  Start(routes);
  for (int round = 0; round < 3; ++round) {
    const std::string answer = Get("/eager");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_EQ(BodyOf(answer), "one,two,six");
  }
  EXPECT_EQ(refused.load(), 3);
}

// A handler that breaks its contract and completes the previous request's
// exchange again while the next request is handled: the late completion is
// ignored and the next request gets its own answer, also over several
// requests on one connection (the exchanges are reused).
TEST_F(EngineTest, ALateCompletionOfThePreviousRequestNeverAnswersTheNextOne) {
  Completion* previous = nullptr;  // on the one worker thread
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/a", 0, [&](Request& request, Completion& completion) {
    if (previous) previous->Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"late"}));
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{request.query}));
    previous = &completion;
    return std::shared_ptr<Job>();
  });
  HTTP_ServerSettings settings;
  settings.workers = 1;
  Start(routes, settings);
  std::string requests;
  for (int i = 1; i <= 4; ++i) requests += "GET /a?" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  requests += "GET /a?end HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::string answers = RawExchange(port_, requests);
  EXPECT_EQ(BodiesOf(answers), (std::vector<std::string>{"1", "2", "3", "4", "end"})) << answers;
}

// A connection fills one request record again for each request and parses
// each head in a fresh arena: nothing of a request (headers, query, body, a
// head too large for the arena's first block) shows in the next one. Header
// names reach the handler with each word capitalised, whatever the client sent.
TEST_F(EngineTest, EachRequestOnAConnectionSeesOnlyItsOwnParts) {
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/echo", kMethodAny, [](Request& request, Completion& completion) {
    std::string seen = request.target + " q=" + request.query + " body=" +
                       std::string(reinterpret_cast<const char*>(request.body.data.get()), request.body.size);
    for (const auto& [name, value] : request.headers) {
      seen += " " + name + "=" + (value.size() > 100 ? std::to_string(value.size()) + " bytes" : value);
    }
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{seen}));
    return std::shared_ptr<Job>();
  });
  Start(routes);
  const std::string big(5000, 'b');
  const std::string requests =
      "POST /echo?x=1 HTTP/1.1\r\nHost: a\r\nx-one: 1\r\nCONTENT-type: text/a\r\nX-Big: " + big +
      "\r\nContent-Length: 5\r\n\r\nhello"
      "GET /echo HTTP/1.1\r\nHost: b\r\n\r\n"
      "GET /echo?y HTTP/1.1\r\nhost: c\r\nwww-authenticate: z\r\nX-SOME-thing: w\r\n\r\n"
      "PUT /echo HTTP/1.1\r\nHost: d\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const std::string answers = RawExchange(port_, requests);
  EXPECT_EQ(BodiesOf(answers),
            (std::vector<std::string>{
                "/echo?x=1 q=x=1 body=hello Host=a X-One=1 Content-Type=text/a X-Big=5000 bytes Content-Length=5",
                "/echo q= body= Host=b",
                "/echo?y q=y body= Host=c Www-Authenticate=z X-Some-Thing=w",
                "/echo q= body=ok Host=d Content-Length=2 Connection=close",
            }))
      << answers;
}

// A body of known length arrives whole, with nothing of the next request,
// however the client splits it; a slow body keeps its connection while each
// piece comes within the I/O time-out; one cut short reaches no handler.
TEST_F(EngineTest, ABodyOfKnownLengthArrivesWholeHoweverItIsSplit) {
  const RestoresTimeouts restore;
  Timeouts& timeouts = EngineTimeouts();
  timeouts.io = 300;
  timeouts.sweep = 50;
  auto routes = std::make_shared<TestRoutes>();
  std::atomic<int> handled{0};
  routes->Add(PatternKind::Exact, "/sum", kMethodAny, [&](Request& request, Completion& completion) {
    ++handled;
    completion.Complete(std::make_unique<TestResponse>(
        200, std::vector<std::string>{SizeAndSum(request.body.data.get(), request.body.size)}));
    return std::shared_ptr<Job>();
  });
  Start(routes);

  const std::string body = PatternBytes(300 * 1024 + 7);  // several socket reads
  const std::string answer = SizeAndSum(body);
  const std::string head =
      "POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = "GET /sum HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // sent one after another, 100 ms apart
  };
  const std::vector<Case> cases = {
      {"whole, with the next request", {head + body + next}},
      {"head alone, then the body and the next request", {head, body + next}},
      {"in small pieces over more than the time-out",
       {head + body.substr(0, 10), body.substr(10, 1000), body.substr(1010, 100000), body.substr(101010), next}},
      {"the next request right after the body's last byte",
       {head + body.substr(0, body.size() - 1), body.substr(body.size() - 1) + next}},
  };
  for (const Case& c : cases) {
    const int fd = HttpTesting::Connect(port_);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(HttpTesting::SendAll(fd, c.sends[i])) << c.name;
    }
    EXPECT_EQ(BodiesOf(HttpTesting::ReadAll(fd)), (std::vector<std::string>{answer, "0 0"})) << c.name;
    ::close(fd);
  }

  // Cut short: the client stops sending half-way and closes its side.
  handled = 0;
  const int cut = HttpTesting::Connect(port_);
  ASSERT_TRUE(HttpTesting::SendAll(cut, head + body.substr(0, body.size() / 2)));
  ::shutdown(cut, SHUT_WR);
  EXPECT_TRUE(ClosedWithoutAnswer(cut));
  ::close(cut);
  // Stalled: no byte for longer than the time-out.
  const int stalled = HttpTesting::Connect(port_);
  ASSERT_TRUE(HttpTesting::SendAll(stalled, head + body.substr(0, 1000)));
  EXPECT_TRUE(ClosedWithoutAnswer(stalled));
  ::close(stalled);
  EXPECT_EQ(handled.load(), 0);
}

// A client that sends part of a request and ends its side in one go (the
// bytes and the end of the stream in one segment, after the connection's
// first read found nothing and so waits for epoll) is closed at once, not
// when a time-out passes.
TEST_F(EngineTest, ARequestCutShortByTheClientsEndClosesAtOnce) {
  const RestoresTimeouts restore;
  Timeouts& timeouts = EngineTimeouts();
  timeouts.header = 60000;
  timeouts.io = 60000;
  auto routes = std::make_shared<TestRoutes>();
  std::atomic<int> handled{0};
  routes->Add(PatternKind::Exact, "/sum", kMethodAny, [&](Request&, Completion& completion) {
    ++handled;
    completion.Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"x"}));
    return std::shared_ptr<Job>();
  });
  Start(routes);

  const std::string cases[] = {
      "POST /sum HTTP/1.1\r\nHost: x\r\nContent-Le",
      "POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
      "POST /sum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc",
  };
  for (const std::string& sent : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(sent);
      const int fd = HttpTesting::Connect(port_);
      ASSERT_GE(fd, 0);
      timeval wait{5, 0};  // well below the time-outs
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the server's first read finds nothing
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);  // the end goes out with the bytes
      ASSERT_TRUE(HttpTesting::SendAll(fd, sent));
      ::shutdown(fd, SHUT_WR);
      EXPECT_TRUE(ClosedWithoutAnswer(fd)) << "round " << round;
      ::close(fd);
    }
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(EngineTest, StopIsHarmlessTwiceAndBeforeRun) {
  ASSERT_EQ(HTTP_Initialize(false), nullptr);
  HTTP_Error again = HTTP_Initialize(false);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(ErrorText(again).find("already"), std::string::npos);
  HTTP_ServerSettings settings;
  ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
  EXPECT_EQ(HTTP_Server_Stop(), nullptr);
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/", 0, Answer("up"));
  ASSERT_EQ(HTTP_Server_Run(routes), nullptr);
  port_ = HTTP_Server_GetPort();
  EXPECT_EQ(BodyOf(Get("/")), "up");
  EXPECT_EQ(HTTP_Server_Stop(), nullptr);
  EXPECT_EQ(HTTP_Server_Stop(), nullptr);
  EXPECT_EQ(HTTP_Server_GetPort(), 0u);
  EXPECT_EQ(Get("/"), "(no connection)");
}

TEST_F(EngineTest, RunFailuresComeBackAsErrors) {
  // The port is taken by a listener of our own.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  ASSERT_EQ(HTTP_Initialize(false), nullptr);
  HTTP_ServerSettings settings;
  ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", ntohs(address.sin_port), &settings));
  HTTP_Error error = HTTP_Server_Run(std::make_shared<TestRoutes>());
  ASSERT_NE(error, nullptr);
  // The byte form: version 1, the code (facility 0x2A2), then the text.
  unsigned char small[8];
  const std::uint32_t needed = HTTP_SerializeError(error, small, sizeof small);
  ASSERT_GT(needed, sizeof small);
  std::vector<unsigned char> bytes(needed);
  EXPECT_EQ(HTTP_SerializeError(error, bytes.data(), needed), needed);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3] | bytes[4] << 8, 0x2A2);
  const std::string text = ErrorText(error);
  EXPECT_NE(text.find("Cannot listen on 127.0.0.1:"), std::string::npos) << text;
  ::close(fd);

  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Regex, "([", 0, Answer("never"));
  HTTP_Server_Uninitialize();
  ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
  error = HTTP_Server_Run(routes);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(ErrorText(error).find("not a valid expression"), std::string::npos);
}

TEST_F(EngineTest, HttpsWithPemFiles) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("engine_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), certificate = (dir / "cert.pem").string();
  const auto made = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + certificate +
                               " -days 1 -subj /CN=localhost 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;

  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/secure", 0, [](Request& request, Completion& completion) {
    completion.Complete(
        std::make_unique<TestResponse>(200, std::vector<std::string>{request.secure ? "tls" : "plain"}));
    return std::shared_ptr<Job>();
  });
  HTTP_ServerSettings settings;
  settings.https = 1;
  settings.certificatePath = certificate;
  settings.privateKeyPath = key;
  Start(routes, settings);
  const auto result =
      RunCommand("curl -sS -k " + Url(port_, "/secure", true) + " " + Url(port_, "/secure", true) + " 2>&1");
  EXPECT_EQ(result.output, "tlstls");
  const auto old = RunCommand("curl -sS -k --tls-max 1.1 " + Url(port_, "/secure", true) + " 2>&1");
  EXPECT_NE(old.status, 0) << old.output;

  // TLS 1.2 only with forward secrecy and an AEAD cipher: a client that
  // offers nothing else is refused.
  const struct {
    const char* cipher;
    bool accepted;
  } suites[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"AES128-SHA", false},                 // static RSA, CBC with SHA-1
      {"AES128-GCM-SHA256", false},          // static RSA
      {"ECDHE-RSA-AES128-SHA", false},       // CBC with SHA-1
      {"ECDHE-RSA-AES256-SHA384", false},    // CBC
      {"DHE-RSA-AES128-GCM-SHA256", false},  // finite-field DH
  };
  for (const auto& suite : suites) {
    const auto result = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                                   " -tls1_2 -cipher " + suite.cipher + " < /dev/null 2>&1");
    const bool agreed = result.output.find(std::string("Cipher is ") + suite.cipher) != std::string::npos;
    EXPECT_EQ(agreed, suite.accepted) << suite.cipher << "\n" << result.output;
  }

  // Key exchange on X25519, P-256 and P-384 only: a client that offers
  // nothing else (finite-field groups above all, which cost the server a
  // great deal per handshake) is refused, in TLS 1.3 and in TLS 1.2.
  const struct {
    const char* version;
    const char* group;
    bool accepted;
  } groups[] = {
      {"-tls1_3", "X25519", true},     {"-tls1_3", "P-256", true},      {"-tls1_3", "P-384", true},
      {"-tls1_3", "ffdhe2048", false}, {"-tls1_3", "ffdhe8192", false}, {"-tls1_3", "X448", false},
      {"-tls1_3", "P-521", false},     {"-tls1_2", "X25519", true},     {"-tls1_2", "ffdhe2048", false},
  };
  for (const auto& group : groups) {
    const auto result = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " " +
                                   group.version + " -groups " + group.group + " < /dev/null 2>&1");
    const bool agreed = result.output.find("Cipher is (NONE)") == std::string::npos &&
                        result.output.find(", Cipher is ") != std::string::npos;
    EXPECT_EQ(agreed, group.accepted) << group.version << " " << group.group << "\n" << result.output;
  }

  // Plain HTTP to the TLS port gets a plain 400, then the close.
  const std::string plain = RawExchange(port_, "GET /secure HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.rfind("HTTP/1.1 400 ", 0), 0u) << plain;
  EXPECT_NE(plain.find("Connection: close\r\n"), std::string::npos) << plain;
  std::filesystem::remove_all(dir);
}

TEST_F(EngineTest, MissingTlsFilesFailTheRun) {
  ASSERT_EQ(HTTP_Initialize(true), nullptr);
  HTTP_ServerSettings settings;
  settings.https = 1;
  settings.certificatePath = "/nonexistent/cert.pem";
  settings.privateKeyPath = "/nonexistent/key.pem";
  ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
  HTTP_Error error = HTTP_Server_Run(std::make_shared<TestRoutes>());
  ASSERT_NE(error, nullptr);
  EXPECT_NE(ErrorText(error).find("TLS key or certificate"), std::string::npos);
}

// Holds its request until the client goes away, then completes without an
// answer; or until the test completes it.
class HeldJob final : public Job {
 public:
  explicit HeldJob(Completion& completion) : completion_(completion) {}
  void Cancel() override { completion_.Complete(nullptr); }

 private:
  Completion& completion_;
};

HandleFunction Hold(std::atomic<Completion*>* last = nullptr) {
  return [last](Request&, Completion& completion) {
    if (last) *last = &completion;
    return std::make_shared<HeldJob>(completion);
  };
}

constexpr std::string_view kServed = "served";

// A new connection that has had its answer to a kept-alive "GET /" (whose
// body is kServed) and now waits idle; -1 when it was not answered within
// the ten seconds the socket waits.
int IdleKeptAlive(unsigned port) {
  const int fd = HttpTesting::Connect(port);
  if (fd < 0) return -1;
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char body[kServed.size()];
  if (!HttpTesting::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n") || ReadHead(fd).empty() ||
      ::recv(fd, body, sizeof body, MSG_WAITALL) != static_cast<ssize_t>(sizeof body)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection by now.
bool ClosedByServer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Out of connections, a new client takes the place of the connection idle
// longest; a connection with a request in hand (here the oldest one) is
// never chosen.
TEST_F(EngineTest, AtTheCapANewClientTakesThePlaceOfTheLongestIdleConnection) {
  std::atomic<Completion*> held{nullptr};
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/", 0, Answer(std::string(kServed)));
  routes->Add(PatternKind::Exact, "/hold", 0, Hold(&held));
  HTTP_ServerSettings settings;
  settings.workers = 2;
  settings.maxConnections = 4;
  Start(routes, settings);

  const int busy = HttpTesting::Connect(port_);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(HttpTesting::SendAll(busy, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 1000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(held.load(), nullptr);
  // Three idle connections, each idle clearly longer than the next.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clients.push_back(IdleKeptAlive(port_));
    ASSERT_GE(clients.back(), 0) << i;
  }
  // Each newcomer is answered (and stays, idle); the longest idle goes.
  for (std::size_t i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clients.push_back(IdleKeptAlive(port_));
    ASSERT_GE(clients.back(), 0) << "newcomer " << i << " was not served";
    // The newcomer may have had its answer just before the close (which
    // waits for a turn of the idle connection's worker).
    for (std::size_t j = 0; j <= i; ++j) EXPECT_TRUE(ClosedWithoutAnswer(clients[j])) << i << " " << j;
    for (std::size_t j = i + 1; j < clients.size(); ++j) EXPECT_FALSE(ClosedByServer(clients[j])) << i << " " << j;
    EXPECT_FALSE(ClosedByServer(busy));
  }

  held.load()->Complete(std::make_unique<TestResponse>(200, std::vector<std::string>{"held"}));
  const std::string head = ReadHead(busy);
  char body[4];
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_EQ(::recv(busy, body, sizeof body, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(body, 4), "held");
  ::close(busy);
  for (int fd : clients) ::close(fd);
}

// The server out of connections in a child process whose open-file limit is
// 64 descriptors (so that no other test shares it), at its default cap or at
// the open-file limit itself (a cap above it): new clients take the places
// of the connections idle longest; with every connection busy, a new client
// waits, without making the server spin on accept(), until one ends.
class FileLimitTest : public ::testing::TestWithParam<std::uint32_t> {};

// Writes and reads one fixed-size value over a pipe.
template <typename T>
bool Put(int fd, const T& value) {
  return ::write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}
template <typename T>
bool Take(int fd, T& value) {
  return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// The child: serves "/" and holds "/hold" until the parent writes a byte,
// then reports the listener's counters and ends.
[[noreturn]] void ServeWithLowFileLimit(std::uint32_t maxConnections, int report, int command) {
  const rlimit limit{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
  AcceptCounters& counters = EngineAcceptCounters();  // from zero, whatever tests ran before the fork
  counters.failures = 0;
  counters.pauses = 0;
  counters.idleClosed = 0;
  auto routes = std::make_shared<TestRoutes>();
  routes->Add(PatternKind::Exact, "/", 0, Answer(std::string(kServed)));
  routes->Add(PatternKind::Exact, "/hold", 0, Hold());
  HTTP_ServerSettings settings;
  settings.maxConnections = maxConnections;
  if (HTTP_Initialize(false) || !HTTP_Server_Initialize("127.0.0.1", 0, &settings) || HTTP_Server_Run(routes)) {
    ::_exit(3);
  }
  const std::uint16_t port = HTTP_Server_GetPort();
  char go;
  if (!Put(report, port) || ::read(command, &go, 1) != 1) ::_exit(4);
  Put(report, counters.failures.load());
  Put(report, counters.idleClosed.load());
  ::_exit(0);  // no stop: the parent only needs the counters
}

TEST_P(FileLimitTest, NewClientsTakeThePlacesOfIdleOnesAndWaitForBusyOnes) {
#ifdef VELTORA_UNDEFINED_SANITIZER
  // UBSan's type check opens a pipe to probe memory; at the file limit it
  // cannot and reports every polymorphic access. The plain and
  // ThreadSanitizer builds run this test.
  GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer";
#endif
  int report[2], command[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(command), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ServeWithLowFileLimit(GetParam(), report[1], command[0]);
  ::close(report[1]);
  ::close(command[0]);
  std::uint16_t port = 0;
  ASSERT_TRUE(Take(report[0], port));

  // More kept-alive clients than the server can hold, one after another:
  // each is served, and those that had to go are the oldest.
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // more than a tick of the engine's clock
    clients.push_back(IdleKeptAlive(port));
    ASSERT_GE(clients.back(), 0) << "client " << i << " was not served";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last closes, a turn behind their answers
  std::vector<int> open;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!ClosedByServer(clients[i])) {
      open.push_back(clients[i]);
    } else {
      EXPECT_TRUE(open.empty()) << "client " << i << " closed after a newer one stayed";
    }
  }
  EXPECT_GT(open.size(), 10u);
  EXPECT_LT(open.size(), clients.size());

  // Every connection busy: a new client waits, none of them is closed for
  // it, and it is served once one of them ends.
  for (int fd : open) ASSERT_TRUE(HttpTesting::SendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int late = HttpTesting::Connect(port);
  ASSERT_GE(late, 0);
  ASSERT_TRUE(HttpTesting::SendAll(late, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : open) EXPECT_FALSE(ClosedByServer(fd));
  ::shutdown(open.front(), SHUT_RDWR);
  const std::string answer = HttpTesting::ReadAll(late);
  ::close(late);
  EXPECT_EQ(BodyOf(answer), kServed) << answer;

  std::uint64_t failures = 0, idleClosed = 0;
  EXPECT_EQ(::write(command[1], "x", 1), 1);
  ASSERT_TRUE(Take(report[0], failures));
  ASSERT_TRUE(Take(report[0], idleClosed));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(report[0]);
  ::close(command[1]);
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(idleClosed, clients.size() - open.size());
  // accept() failed a few times over the second or so the test took (at the
  // open-file limit), not thousands of times a second.
  EXPECT_LT(failures, 1000u);
  if (GetParam() != 0) {
    EXPECT_GT(failures, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, FileLimitTest, ::testing::Values(0u, 100000u));

TEST(MatchGlobTest, Cases) {
  static const std::string manyA(200, 'a');
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"***", "abc", true},
      {"a*", "a", true},
      {"*a", "", false},
      {"", "", true},
      {"", "a", false},
      {"a*c", "abbbc", true},
      {"a*c", "abbbcd", false},
      {"*/backups/*/commit", "/v1/backups/x/commit", true},
      {"*/backups/*/commit", "/backups/x/commit/", false},
      {"ABC", "abc", false},
      {"*a*a*a*b", manyA.c_str(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchGlob(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace

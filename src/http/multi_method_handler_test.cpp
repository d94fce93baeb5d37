/*
 * Checks that a handler made by CreateMultiMethodRequestHandler passes a request to the inner
 * handler mapped to its method and answers 404 when the map has no entry for it. The first test
 * calls Handle directly and inspects the response slot, the completion and the returned job. The
 * second registers such a handler, runs the server on a local port and reads the answers through
 * curl. NamedHandler makes the choice visible: its name appears in header and body, and its job
 * can be recognised by address.
 */
#include "http/multi_method_handler.h"

#include <gtest/gtest.h>

#include "http/engine_bridge.h"
#include "http/method.h"
#include "platform/http_engine/raw_client_test_util.h"

namespace Http {
namespace {

// Counts completions and keeps the last error.
class CountingHandler final : public Async::ActionHandler {
 public:
  void OnComplete(Common::Error error) override {
    ++calls;
    last = std::move(error);
  }
  int calls = 0;
  Common::Error last;
};

// Cancelling does nothing because NamedHandler has completed before it returns its job. The object
// serves as an identity to compare.
class NoJob final : public Async::Job {
 public:
  void Cancel() override {}
};

// Answers with its name in the X-Handler header and hands back its own job.
class NamedHandler final : public Server::RequestHandler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)), job_(std::make_shared<NoJob>()) {}
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request>, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    // The slot is filled before the completion is reported, so whoever hears it can already read
    // the answer.
    response = std::make_unique<SimpleResponse>(200);
    response->GetHeaders().Set("X-Handler", name_);
    response->SetBody(std::make_unique<StringBody>(name_));
    // Completing inside Handle lets the test check the call count directly afterwards, without
    // waiting.
    handler.OnComplete(Common::Error());
    return job_;
  }
  const std::shared_ptr<Async::Job>& Job() const { return job_; }

 private:
  std::string name_;
  std::shared_ptr<Async::Job> job_;
};

class HeaderCounter final : public HeaderVisitor {
 public:
  void Visit(const std::string&, const std::string&) override { ++count; }
  int count = 0;
};

std::unique_ptr<Request> MakeRequest(std::uint8_t method) {
  return std::make_unique<SimpleRequest>(kHttp11, method, "/data", std::map<std::string, std::string>{}, nullptr);
}

TEST(MultiMethodHandlerTest, DispatchesByExactMethodAndAnswers404Otherwise) {
  auto post = std::make_shared<NamedHandler>("post");
  auto put = std::make_shared<NamedHandler>("put");
  auto get = std::make_shared<NamedHandler>("get");
  MethodHandlerMap map{{kMethodPost, post}, {kMethodPut, put}, {kMethodGet, get}};
  auto multi = CreateMultiMethodRequestHandler(map);
  map.clear();  // the handler keeps its own copy

  const struct {
    std::uint8_t method;
    const char* handler;  // null: answered 404
    const NamedHandler* inner;
  } cases[] = {
      {kMethodPost, "post", post.get()}, {kMethodPut, "put", put.get()}, {kMethodGet, "get", get.get()},
      {kMethodHead, nullptr, nullptr},  // no fall-back from HEAD to GET
      {kMethodDelete, nullptr, nullptr}, {kMethodAny, nullptr, nullptr}, {200, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    CountingHandler completion;
    // Status 299 differs from both expected ones, 200 and 404, so a slot left untouched would fail
    // the status check below.
    std::unique_ptr<Response> slot = std::make_unique<SimpleResponse>(299);  // replaced in every case
    const auto job = multi->Handle(MakeRequest(c.method), slot, completion);
    // This holds for the 404 cases too: an unmapped method is an ordinary answer, reported once
    // and as a success.
    EXPECT_EQ(completion.calls, 1);
    EXPECT_TRUE(completion.last.IsSuccess());
    ASSERT_NE(slot, nullptr);
    std::string name;
    HeaderCounter headers;
    slot->GetHeaders().Visit(headers);
    if (c.handler) {
      EXPECT_EQ(slot->GetStatus(), 200);
      EXPECT_TRUE(slot->GetHeaders().TryGet("X-Handler", name));
      EXPECT_EQ(name, c.handler);
      // Compares pointers: the inner handler's own job must come back, not a wrapper around it.
      EXPECT_EQ(job, c.inner->Job());
    } else {
      EXPECT_EQ(slot->GetStatus(), 404);
      EXPECT_EQ(headers.count, 0);
      EXPECT_EQ(slot->GetBody()->GetSize(), 0u);
      EXPECT_TRUE(slot->GetBody()->IsSizeKnown());
      EXPECT_EQ(job, nullptr);
    }
  }
}

TEST(MultiMethodHandlerTest, AnswersOverTheEngine) {
  Server::HandlerStore store;
  store.Register(Server::SimplePath{{"/data", kMethodAny}}, 0,
                 CreateMultiMethodRequestHandler({{kMethodPost, std::make_shared<NamedHandler>("post")},
                                                  {kMethodPut, std::make_shared<NamedHandler>("put")}}));
  ASSERT_TRUE(ConvertEngineError(HTTP_Initialize(false)).IsSuccess());
  HTTP_ServerSettings settings;
  // Port 0 lets the system pick a free port. The number needed for the URLs is asked for once the
  // server runs.
  ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
  ASSERT_TRUE(ConvertEngineError(HTTP_Server_Run(store)).IsSuccess());
  const unsigned port = HTTP_Server_GetPort();

  const struct {
    const char* method;
    const char* answer;
  } cases[] = {
      {"POST", "200 post"}, {"PUT", "200 put"}, {"GET", "404 "}, {"DELETE", "404 "}, {"PATCH", "404 "},
  };
  for (const auto& c : cases) {
    // The -w option appends a blank and the status to the body, and 2>&1 keeps curl's error text
    // in the output for the failure message.
    const std::string output = HttpTesting::RunCommand(std::string("curl -sS -w ' %{http_code}' -X ") + c.method +
                                                       " '" + HttpTesting::Url(port, "/data") + "' 2>&1")
                                   .output;
    // "<body> <status>" turned round to "<status> <body>"
    const std::size_t blank = output.rfind(' ');
    ASSERT_NE(blank, std::string::npos) << output;
    // For POST, "post 200" becomes "200 post". An empty 404 body gives " 404" with the blank at 0,
    // which becomes "404 " with its trailing blank, as the table expects.
    EXPECT_EQ(output.substr(blank + 1) + " " + output.substr(0, blank), c.answer) << c.method;
  }

  // Taken down in reverse order of the set-up: the running server, its initialization, then the
  // engine.
  EXPECT_TRUE(ConvertEngineError(HTTP_Server_Stop()).IsSuccess());
  HTTP_Server_Uninitialize();
  HTTP_Uninitialize();
}

}  // namespace
}  // namespace Http

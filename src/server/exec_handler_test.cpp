/*
 * Checks how RunExecRequest picks a handler, passes the cookie and writes the response file. Each
 * test fills store_ with echo handlers and adjusts options_, then runs the request directly to
 * read the dump, or through RunError to compare the error text. The fixture gives each test its
 * own temporary folder, so an empty folder proves that no file was written.
 */
#include "server/exec_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/utf8.h"
#include "file/temp_dir_test_util.h"
#include "http/body.h"
#include "http/request.h"

namespace Http::Server {
namespace {

// Answers 200 with the request's path, query and Cookie header, or fails.
class EchoHandler final : public RequestHandler {
 public:
  // The default, empty error means success; a test passes a real one to make the handler fail.
  explicit EchoHandler(Common::Error failure = Common::Error()) : failure_(failure) {}
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    std::string cookie;
    request->GetHeaders().TryGet("Cookie", cookie);
    auto answer = std::make_unique<SimpleResponse>(200);
    answer->GetHeaders().Set("Content-Type", "text/plain");
    answer->SetBody(std::make_unique<StringBody>(request->GetUri().GetPath().Path + "|" + request->GetUri().GetQuery() +
                                                 "|" + cookie));
    response = std::move(answer);
    // The response is set before completion is reported, so a failing handler still leaves an
    // answer behind. That lets the failure test show that the error wins over a ready response.
    handler.OnComplete(failure_);
    return nullptr;
  }

 private:
  Common::Error failure_;
};

class ExecRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    options_.uri = "/tree/contacts/?page=2";
  }

  // The head text of the error RunExecRequest throws.
  std::string RunError() {
    try {
      RunExecRequest(store_, options_, "");
    } catch (const Common::Error& error) {
      return Common::ConvertToUtf8(error.Describe());
    }
    return "no error";
  }

  TestTempDir dir_;
  HandlerStore store_;
  CommandLineOptions::ExecPart options_;
};

TEST_F(ExecRequestTest, MatchedWildcardRouteAnswersIntoTheResponseFile) {
  // The regex route fits the path too, but its handler would fail with code 9, so a clean run
  // proves that only the wildcard route was taken.
  store_.Register(RegexPath{{"^/tree/", 0}}, 0, std::make_unique<EchoHandler>(Common::Error(9, ERROR_LOCATION)));
  store_.Register(WildcardPath{{"/tree/*/", 0}}, 0, std::make_unique<EchoHandler>());
  const std::string path = dir_ / "response";
  options_.responseFile = Common::ConvertFromUtf8(path);
  options_.requestHeaders = {{"Cookie", "old=1"}, {"X-Other", "kept"}};

  // The cookie argument must replace the "old=1" header from the options, not be joined to it.
  RunExecRequest(store_, options_, "qvj-session-id=ABC");
  EXPECT_EQ(ReadWholeFile(path), "200\nContent-Type: text/plain\n/tree/contacts/|page=2|qvj-session-id=ABC");
}

TEST_F(ExecRequestTest, NoResponseFileWritesNothing) {
  store_.Register(WildcardPath{{"/tree/*/", 0}}, 0, std::make_unique<EchoHandler>());
  RunExecRequest(store_, options_, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

TEST_F(ExecRequestTest, OnlyOneWildcardGetRouteMayMatch) {
  store_.Register(SimplePath{{"/tree/contacts/", 0}}, 0, std::make_unique<EchoHandler>());
  // The simple path fits the text but is no wildcard, and this wildcard is registered for another
  // method than the GET request.
  store_.Register(WildcardPath{{"/tree/*/", 2}}, 0, std::make_unique<EchoHandler>());  // POST
  EXPECT_EQ(RunError(), "No matching request handler found.");

  // A GET wildcard now exists, but an empty URI has no path that fits it.
  options_.uri.clear();
  store_.Register(WildcardPath{{"/tree/*/", 0}}, 0, std::make_unique<EchoHandler>());
  EXPECT_EQ(RunError(), "No matching request handler found.");

  options_.uri = "/tree/contacts/";
  // Both GET wildcards fit "/tree/contacts/", and the second match is an error instead of first
  // come, first served.
  store_.Register(WildcardPath{{"*/contacts/", 0}}, 0, std::make_unique<EchoHandler>());
  EXPECT_EQ(RunError(), "Handler aldready matched.");
}

TEST_F(ExecRequestTest, HandlerErrorEndsTheRunAndWritesNoFile) {
  store_.Register(WildcardPath{{"/tree/*/", 0}}, 0,
                  std::make_unique<EchoHandler>(Common::Error(1, "handler failed", ERROR_LOCATION)));
  options_.responseFile = Common::ConvertFromUtf8(dir_ / "response");
  EXPECT_EQ(RunError(), "handler failed");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

}  // namespace
}  // namespace Http::Server

#include "http/session_request_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "file/temp_dir_test_util.h"
#include "http/archive_trace_test_util.h"
#include "http/engine_bridge.h"
#include "http/method.h"
#include "http/session_test_util.h"
#include "http/statistics.h"
#include "platform/http_engine/raw_client_test_util.h"

namespace Http::Mobile {
namespace {

using HttpTesting::RunCommand;
using HttpTesting::Url;
using Testing::Claims;
using Testing::Gate;
using Testing::HmacKey;
using Testing::MakeToken;
using Testing::RecordingHandler;
using Testing::TestSession;
using Testing::TestSessionManager;
using Testing::UnixTime;

std::string BodyOf(Response& response) {
  Body& body = *response.GetBody();
  const unsigned char* data = body.GetData(UINT64_MAX);
  return data ? std::string(reinterpret_cast<const char*>(data), body.GetSize()) : std::string();
}

// Answers 200 with the user and session it was given and the body's size.
class EchoHandler final : public SessionSyncRequestHandler {
 public:
  EchoHandler(std::shared_ptr<SessionManager> manager, ArchiveServer::RequestExecution execution)
      : SessionSyncRequestHandler(std::move(manager), "EchoHandler", std::move(execution)) {}

  std::unique_ptr<Response> Handle(Request& request, Session& session, ArchiveServer::Tracer&) override {
    ++calls;
    auto response = std::make_unique<SimpleResponse>(200);
    response->SetBody(std::make_unique<StringBody>(Common::WideToAscii(session.GetCredentials().userName) + " " +
                                                   session.GetId() + " " +
                                                   std::to_string(request.GetBody()->GetSize())));
    return response;
  }
  std::uint64_t GetRequestSize(Request& request) override { return request.GetBody()->GetSize(); }

  std::atomic<int> calls{0};
};

// Answers with the archive it ran for, after passing its gate when the
// archive has one; for the archive "unlock" it also hands out an archive
// access token.
class ArchiveEchoHandler final : public ArchiveSyncRequestHandler {
 public:
  ArchiveEchoHandler(std::shared_ptr<SessionManager> manager, ArchiveServer::RequestExecution execution)
      : ArchiveSyncRequestHandler(std::move(manager), "ArchiveEchoHandler", std::move(execution)) {}

  std::unique_ptr<Response> Handle(Request&, Session&, const std::string& archiveId, ArchiveServer::Tracer&) override {
    if (archiveId == "blocked") gate.Pass();
    auto response = std::make_unique<SimpleResponse>(200);
    if (archiveId == "unlock") {
      std::map<std::string, std::string> headers;
      SetArchiveAccessTokenCookie(TestSession::NewGuid(), headers, false);
      for (const auto& [name, value] : headers) response->GetHeaders().Set(name, value);
    }
    response->SetBody(std::make_unique<StringBody>(archiveId));
    return response;
  }
  std::uint64_t GetRequestSize(Request& request) override { return request.GetBody()->GetSize(); }
  std::string GetArchiveId(const Request& request) override {
    const std::string path = request.GetUri().GetPath().Path;
    return path.substr(path.rfind('/') + 1);
  }

  Gate gate;
};

// Starts its work on a thread of its own, which answers and completes later;
// the archive "fails" throws instead.
class AsyncArchiveHandler final : public ArchiveRequestHandler {
 public:
  AsyncArchiveHandler(std::shared_ptr<SessionManager> manager, ArchiveServer::RequestExecution execution)
      : ArchiveRequestHandler(std::move(manager), "AsyncArchiveHandler", execution), execution_(execution) {}

  std::shared_ptr<Async::Job> Handle(const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                                     const std::string& archiveId, const std::shared_ptr<ArchiveServer::Tracer>&,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) override {
    if (archiveId == "fails") {
      Common::ThrowError(Common::Error(0x2A00019, "Failed to parse ordery_by query parameter", ERROR_LOCATION));
    }
    class Later final : public ArchiveServer::SynchronousJob {
     public:
      Later(std::string text, std::unique_ptr<Response>& response) : text_(std::move(text)), response_(response) {}
      void Execute() override {
        auto answer = std::make_unique<SimpleResponse>(202);
        answer->SetBody(std::make_unique<StringBody>(text_));
        response_ = std::move(answer);
      }

     private:
      std::string text_;
      std::unique_ptr<Response>& response_;
    };
    execution_.threads->Run(std::make_unique<Later>("later " + archiveId, response), handler);
    return nullptr;
  }
  std::uint64_t GetRequestSize(Request& request) override { return request.GetBody()->GetSize(); }
  std::string GetArchiveId(const Request& request) override {
    const std::string path = request.GetUri().GetPath().Path;
    return path.substr(path.rfind('/') + 1);
  }

 private:
  ArchiveServer::RequestExecution execution_;
};

class SessionRequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_->SetJwtKey(key_);
    const ArchiveServer::RequestExecution execution{ArchiveServer::DefaultRequestExecution().clock, threads_};
    auto echo = std::make_unique<EchoHandler>(manager_, execution);
    echo_ = echo.get();
    store_.Register(Server::WildcardPath{{"*/echo", kMethodAny}}, 0, std::move(echo));
    auto archives = std::make_unique<ArchiveEchoHandler>(manager_, execution);
    archives_ = archives.get();
    store_.Register(Server::WildcardPath{{"/archives/*", kMethodAny}}, 0, std::move(archives));
    store_.Register(Server::WildcardPath{{"/async/*", kMethodAny}}, 0,
                    std::make_unique<AsyncArchiveHandler>(manager_, execution));

    ASSERT_TRUE(ConvertEngineError(HTTP_Initialize(false)).IsSuccess());
    HTTP_ServerSettings settings;
    ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
    ASSERT_TRUE(ConvertEngineError(HTTP_Server_Run(store_)).IsSuccess());
    port_ = HTTP_Server_GetPort();
  }

  void TearDown() override {
    archives_->gate.Open();
    EXPECT_TRUE(ConvertEngineError(HTTP_Server_Stop()).IsSuccess());
    HTTP_Server_Uninitialize();
    HTTP_Uninitialize();
    // The session jobs start the queued work's threads.
    while (threads_->GetUnfinishedCount() > 0) threads_->JoinAll();
  }

  struct Answer {
    std::string status;
    std::string headers;
    std::string body;
  };
  // curl with `arguments`; the status, the response headers and the body.
  Answer Curl(const std::string& arguments, const std::string& path = "/echo") {
    TestTempDir dir;
    const std::string headers = dir.Path() + "/headers";
    const std::string output = RunCommand("curl -sS -o " + dir.Path() + "/body -D " + headers + " -w '%{http_code}' " +
                                          arguments + " '" + Url(port_, path) + "' 2>&1")
                                   .output;
    return Answer{output, ReadFile(headers), ReadFile(dir.Path() + "/body")};
  }
  static std::string ReadFile(const std::string& path) { return RunCommand("cat '" + path + "' 2>/dev/null").output; }

  std::string BearerHeader(const std::string& token) { return "-H 'Authorization: Bearer " + token + "'"; }
  std::string Token(const std::string& payload, const std::string& alg = "HS256") {
    return MakeToken(payload, alg, key_);
  }
  std::string ValidClaims(const std::string& uid) {
    return Claims(uid, R"("exp":)" + UnixTime(3600) + R"(,"scope":["consumer"])");
  }

  const Network::JWT::Key key_ = HmacKey("server-secret");
  Statistics::History history_;
  const std::shared_ptr<TestSessionManager> manager_ = std::make_shared<TestSessionManager>(history_.GetCurrent());
  const std::shared_ptr<ArchiveServer::Async::SynchronousActionThreads> threads_ =
      std::make_shared<ArchiveServer::Async::SynchronousActionThreads>();
  Server::HandlerStore store_;
  EchoHandler* echo_ = nullptr;
  ArchiveEchoHandler* archives_ = nullptr;
  unsigned port_ = 0;
};

TEST_F(SessionRequestHandlerTest, ARequestWithoutALiveSessionIsAnswered401) {
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  for (const std::string& cookies : std::vector<std::string>{
           "", "qvj-session-id=x", "qvj-session-id=" + TestSession::NewGuid(), "other=" + live->GetId()}) {
    const Answer answer = Curl(cookies.empty() ? "" : "-b '" + cookies + "'");
    EXPECT_EQ(answer.status, "401") << cookies;
    EXPECT_NE(answer.body.find(R"("serCode":"0x02a0000d")"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(echo_->calls, 0);
}

TEST_F(SessionRequestHandlerTest, TheFirstGuidShapedSessionCookieFindsTheSession) {
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  for (const std::string& cookies :
       std::vector<std::string>{"qvj-session-id=" + live->GetId(), "qvj-session-id=x; qvj-session-id=" + live->GetId(),
                                "a=1; qvj-session-id=" + live->GetId() + "; qvj-session-id=x"}) {
    const Answer answer = Curl("-b '" + cookies + "' --data-binary 'twelve bytes'");
    EXPECT_EQ(answer.status, "200") << cookies;
    EXPECT_EQ(answer.body, "bob " + live->GetId() + " 12") << cookies;
  }
}

TEST_F(SessionRequestHandlerTest, RequestAndAnswerBytesCountInTheSessionsStatisticsByKind) {
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  const std::string cookie = "-b 'qvj-session-id=" + live->GetId() + "'";
  const Answer json = Curl(cookie + " --data-binary '" + std::string(100, 'j') + "'", "/v1/data/echo");
  const Answer binary = Curl(cookie + " --data-binary '" + std::string(7, 'b') + "'", "/v1/data/body/echo");
  ASSERT_EQ(json.status, "200");
  ASSERT_EQ(binary.status, "200");
  Statistics::Traffic& traffic = history_.GetCurrent()->GetTraffic();
  const std::map<int, std::uint64_t> incoming = traffic.GetIncoming();
  const std::map<int, std::uint64_t> outgoing = traffic.GetOutgoing();
  EXPECT_EQ(incoming.at(Statistics::kTrafficOther), 100u);
  EXPECT_EQ(incoming.at(Statistics::kTrafficBinary), 7u);
  EXPECT_EQ(outgoing.at(Statistics::kTrafficOther), json.body.size());
  EXPECT_EQ(outgoing.at(Statistics::kTrafficBinary), binary.body.size());
}

TEST_F(SessionRequestHandlerTest, ABodyBeyondTheQueueBudgetIsAnswered503) {
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  TestTempDir dir;
  const struct {
    std::size_t size;
    const char* status;
  } cases[] = {{4194304, "200"}, {4194305, "503"}};
  for (const auto& c : cases) {
    const std::string file = dir.Write("body", std::string(c.size, 'x'));
    const Answer answer = Curl("-b 'qvj-session-id=" + live->GetId() + "' -X PUT --data-binary @" + file);
    EXPECT_EQ(answer.status, c.status) << c.size;
    if (std::string(c.status) == "503") {
      EXPECT_NE(answer.body.find(R"("serCode":"0x02a00034")"), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find(R"("reason":"QueueOverflow")"), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body, "bob " + live->GetId() + " " + std::to_string(c.size));
    }
  }
  EXPECT_EQ(echo_->calls, 1);
}

TEST_F(SessionRequestHandlerTest, OnlyAVerifiedBearerTokenWithAnExpiryOpensASession) {
  const std::string claims = ValidClaims("Alice");
  const struct {
    const char* what;
    std::string header;
    bool reaches;
  } cases[] = {
      {"valid", BearerHeader(Token(claims)), true},
      {"wrong signature", BearerHeader(MakeToken(claims, "HS256", HmacKey("other-secret"))), false},
      {"alg none", BearerHeader(MakeToken(claims, "none", nullptr)), false},
      {"no exp", BearerHeader(Token(Claims("Alice", R"("scope":["consumer"])"))), false},
      {"expired", BearerHeader(Token(Claims("Alice", R"("scope":["consumer"],"exp":)" + UnixTime(-10)))), false},
      {"lower-case scheme", "-H 'Authorization: bearer " + Token(claims) + "'", false},
      {"two blanks", "-H 'Authorization: Bearer  " + Token(claims) + "'", false},
  };
  for (const auto& c : cases) {
    const Answer answer = Curl(c.header);
    EXPECT_EQ(answer.status, c.reaches ? "200" : "401") << c.what << ": " << answer.body;
    if (c.reaches) {
      EXPECT_EQ(answer.body.rfind("alice ", 0), 0u) << answer.body;
    }
  }
  EXPECT_EQ(manager_->GetSessionCount(), 1u);

  // A second request finds the session the first one opened.
  const Answer again = Curl(BearerHeader(Token(claims)));
  EXPECT_EQ(again.status, "200");
  EXPECT_EQ(manager_->GetSessionCount(), 1u);

  // Without a configured key no token passes.
  manager_->SetJwtKey(nullptr);
  EXPECT_EQ(Curl(BearerHeader(Token(claims))).status, "401");
}

TEST_F(SessionRequestHandlerTest, ARefusedTokenFallsBackToTheSessionCookie) {
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  const Answer answer = Curl(BearerHeader(MakeToken(ValidClaims("alice"), "HS256", HmacKey("x"))) +
                             " -b 'qvj-session-id=" + live->GetId() + "'");
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(answer.body.rfind("bob ", 0), 0u) << answer.body;
}

TEST_F(SessionRequestHandlerTest, ATokenSessionThatCannotBeOpenedOrHasNoAccountTypeIsAnError) {
  const struct {
    const char* what;
    std::string claims;
    bool allowOpen;
    const char* status;
    const char* serCode;
  } cases[] = {
      {"not opened", ValidClaims("carol"), false, "500", "0x02a0000c"},
      {"no account type", Claims("carol", R"("exp":)" + UnixTime(3600)), true, "401", "0x02a00010"},
  };
  for (const auto& c : cases) {
    manager_->allowOpen = c.allowOpen;
    const Answer answer = Curl(BearerHeader(Token(c.claims)));
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_NE(answer.body.find(std::string(R"("serCode":")") + c.serCode), std::string::npos) << answer.body;
  }
  EXPECT_EQ(echo_->calls, 0);
}

TEST_F(SessionRequestHandlerTest, CloudStorageRedirectsRequestsWithoutTheStickyCookie) {
  manager_->localStorage = false;
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  const std::string session = "-b 'qvj-session-id=" + live->GetId();
  const struct {
    const char* what;
    std::string arguments;
    bool redirected;
  } cases[] = {
      {"no sticky cookie", session + "'", true},
      {"sticky cookie of another user", session + "; backend-session-id=eve'", true},
      {"sticky cookie in other letter case", session + "; backend-session-id=Bob'", true},
      {"empty From", session + "' -H 'From;'", true},
      {"sticky cookie", session + "; backend-session-id=bob'", false},
      {"From header", session + "' -H 'From: worker-1'", false},
  };
  for (const auto& c : cases) {
    const Answer answer = Curl(c.arguments);
    EXPECT_EQ(answer.status, c.redirected ? "307" : "200") << c.what;
    if (c.redirected) {
      EXPECT_NE(answer.headers.find("Set-Cookie: backend-session-id=bob; Path=/; HttpOnly; SameSite=Strict\r\n"),
                std::string::npos)
          << answer.headers;
      EXPECT_NE(answer.headers.find("Location: /echo\r\n"), std::string::npos) << answer.headers;
    }
  }
  EXPECT_EQ(echo_->calls, 2);

  // A path that starts with "//" is sent back to this server, not to a host.
  const Answer answer = Curl(session + "'", "//evil.example/echo");
  EXPECT_EQ(answer.status, "307");
  EXPECT_NE(answer.headers.find("Location: /evil.example/echo\r\n"), std::string::npos) << answer.headers;
}

TEST(RedirectLocationTest, NamesAPathOnThisServerInOneLineWithEveryPartEncoded) {
  const struct {
    const char* path;
    const char* query;
    const char* fragment;
    const char* location;
  } cases[] = {
      {"/v1/archives/A1/echo", "", "", "/v1/archives/A1/echo"},
      {"/echo", "a=1&b=2", "top", "/echo?a=1&b=2#top"},
      {"//evil.example/x", "", "", "/evil.example/x"},
      {"///evil.example", "", "", "/evil.example"},
      {"/\\evil.example", "", "", "/%5Cevil.example"},
      {"", "", "", "/"},
      {"echo", "", "", "/echo"},
      {"/a\r\nSet-Cookie: x=1", "q=\r\n", "\n", "/a%0D%0ASet-Cookie:%20x=1?q=%0D%0A#%0A"},
      {"/x%2Fy/%zz/%4", "v=%41%", "", "/x%2Fy/%25zz/%254?v=%41%25"},
      {"/caf\xC3\xA9 \"<>", "a=b c", "", "/caf%C3%A9%20%22%3C%3E?a=b%20c"},
      {"/p", "a=/?b", "f/?#", "/p?a=/?b#f/?%23"},
  };
  for (const auto& c : cases) {
    SimpleUri uri;
    uri.SetPath(UriPath{c.path, "", "", "", ""});
    uri.SetQuery(c.query);
    uri.SetFragment(c.fragment);
    EXPECT_EQ(MakeRedirectLocation(uri), c.location) << c.path;
  }
}

TEST_F(SessionRequestHandlerTest, TracesShowNeitherTheSessionIdNorTheTokenInFull) {
  ArchiveServer::Testing::TraceRecorder recorder;
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  const std::string token = Token(ValidClaims("alice"));
  const std::string signature = token.substr(token.rfind('.') + 1);
  EXPECT_EQ(Curl("-b 'qvj-session-id=" + live->GetId() + "'").status, "200");
  EXPECT_EQ(Curl(BearerHeader(token)).status, "200");
  EXPECT_EQ(Curl("-H 'Authorization: Basic c2VjcmV0LXBhc3N3b3Jk'").status, "401");

  bool sawLookup = false;
  for (const auto& line : recorder.Lines()) {
    EXPECT_EQ(line.text.find(live->GetId()), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(signature), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("c2VjcmV0LXBhc3N3b3Jk"), std::string::npos) << line.text;
    if (line.text.find("sessionID = ") != std::string::npos) sawLookup = true;
  }
  EXPECT_TRUE(sawLookup);
}

// The codes of the errors traced while it is registered.
class ErrorRecorder final : public Common::TraceLogic {
 public:
  ErrorRecorder() { Common::AddTraceLogic(this); }
  ~ErrorRecorder() override { Common::RemoveTraceLogic(this); }
  void Trace(const char*, std::int32_t, std::uint32_t, std::uint32_t, const Common::UChar*) override {}
  void TraceWithArguments(const char*, std::int32_t, std::uint32_t, std::uint32_t, const Common::UChar*,
                          const Common::NamedTraceArgument*, std::size_t) override {}
  void TraceError(const char*, std::int32_t, const Common::Error& error) override {
    std::lock_guard<std::mutex> guard(mutex_);
    codes_.push_back(error.GetCode());
  }
  bool ReceivesAllLevels() const override { return true; }
  std::vector<std::uint32_t> Codes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return codes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> codes_;
};

// A refused request logs one information line that says why, and its
// completion chains no unrelated "file does not exist" onto the refusal.
TEST_F(SessionRequestHandlerTest, ARefusedRequestLogsWhyAtInformationLevel) {
  const std::string expired = Token(Claims("alice", R"("exp":)" + UnixTime(-5) + R"(,"scope":["consumer"])"));
  const std::string unknown = TestSession::NewGuid();
  const struct {
    std::string arguments;
    std::string refusal;
  } cases[] = {
      {"", "no token"},
      {"-H 'Authorization: Basic c2VjcmV0'", "not a Bearer token"},
      {BearerHeader(MakeToken(ValidClaims("alice"), "HS256", HmacKey("other-secret"))),
       "bad signature; token eyJh***"},
      {BearerHeader(expired), "expired; token eyJh***; user alice"},
      {BearerHeader(Token(Claims("alice", R"("exp":)" + UnixTime(3600)))), "wrong scope; token eyJh***; user alice"},
      {"-b 'qvj-session-id=" + unknown + "'", "no token; session cookie " + unknown.substr(0, 4) + "*** unknown"},
  };
  for (const auto& c : cases) {
    ArchiveServer::Testing::TraceRecorder recorder;
    ErrorRecorder errors;
    EXPECT_EQ(Curl(c.arguments).status, "401") << c.arguments;
    std::vector<std::string> refusals;
    for (const auto& line : recorder.Lines()) {
      const std::size_t at = line.text.find("Request refused: ");
      if (at == std::string::npos) continue;
      refusals.push_back(line.text.substr(at + 17));
      EXPECT_EQ(line.level, 2) << line.text;
    }
    EXPECT_EQ(refusals, std::vector<std::string>{c.refusal}) << c.arguments;
    for (const std::uint32_t code : errors.Codes()) EXPECT_NE(code, 0x40011u) << c.arguments;
  }

  // A refused token with a live session cookie is no refused request.
  ArchiveServer::Testing::TraceRecorder recorder;
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  EXPECT_EQ(Curl(BearerHeader(expired) + " -b 'qvj-session-id=" + live->GetId() + "'").status, "200");
  for (const auto& line : recorder.Lines()) EXPECT_EQ(line.text.find("Request refused"), std::string::npos);
}

TEST_F(SessionRequestHandlerTest, TheRedirectTracesTheStickyCookieMasked) {
  ArchiveServer::Testing::TraceRecorder recorder;
  manager_->localStorage = false;
  const std::shared_ptr<TestSession> live = manager_->AddSession("bobby-the-user");
  EXPECT_EQ(Curl("-b 'qvj-session-id=" + live->GetId() + "'").status, "307");
  bool sawCookies = false;
  for (const auto& line : recorder.Lines()) {
    EXPECT_EQ(line.text.find("bobby-the-user"), std::string::npos) << line.text;
    if (line.text.find("cookiesStr = backend-session-id=bobb***") != std::string::npos) sawCookies = true;
  }
  EXPECT_TRUE(sawCookies);
}

// A token handed out to a request of a login belongs to that login (its
// logout revokes it); a bearer request belongs to no login.
TEST_F(SessionRequestHandlerTest, AccessTokensSetInAnswersToACookieRequestAreBoundToItsLogin) {
  const std::shared_ptr<TestSession> live = manager_->AddSession("alice");
  const std::string login = manager_->OpenLogin(live);
  const Answer unlocked = Curl("-b 'qvj-session-id=" + login + "'", "/archives/unlock");
  ASSERT_EQ(unlocked.status, "200");
  const std::string prefix = "Set-Cookie: archive-access-token=";
  const std::size_t at = unlocked.headers.find(prefix);
  ASSERT_NE(at, std::string::npos) << unlocked.headers;
  const std::string token = unlocked.headers.substr(at + prefix.size(), 36);
  EXPECT_EQ(manager_->GetBoundTokens(), (std::vector<std::pair<std::string, std::string>>{{login, token}}));

  EXPECT_EQ(Curl("-b 'qvj-session-id=" + login + "'", "/archives/A1").status, "200");
  EXPECT_EQ(Curl(BearerHeader(Token(ValidClaims("alice"))), "/archives/unlock").status, "200");
  EXPECT_EQ(manager_->GetBoundTokens().size(), 1u);
}

TEST_F(SessionRequestHandlerTest, AsynchronousArchiveWorkAnswersWhenItCompletes) {
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  const std::string cookie = "-b 'qvj-session-id=" + live->GetId() + "'";
  const Answer later = Curl(cookie, "/async/A1");
  EXPECT_EQ(later.status, "202");
  EXPECT_EQ(later.body, "later A1");
  const Answer failed = Curl(cookie, "/async/fails");
  EXPECT_EQ(failed.status, "400");
  EXPECT_NE(failed.body.find(R"("serCode":"0x02a00019")"), std::string::npos) << failed.body;
  TestTempDir dir;
  const std::string big = dir.Write("body", std::string(4194305, 'x'));
  EXPECT_EQ(Curl(cookie + " --data-binary @" + big, "/async/A1").status, "503");
}

TEST(SessionCookieTest, OnlyGuidShapedValuesCountInTheOrderTheyCame) {
  const std::string guid = "0A1B2C3D-0000-4000-8000-00000000000A";
  const std::string other = "0A1B2C3D-0000-4000-8000-00000000000B";
  const struct {
    std::string cookie;
    std::string session;
    std::string token;
  } cases[] = {
      {"", "", ""},
      {"qvj-session-id=" + guid, guid, ""},
      {"qvj-session-id=abc; qvj-session-id=" + guid + "; qvj-session-id=" + other, guid, ""},
      {"archive-access-token=" + other + "; qvj-session-id=" + guid, guid, other},
      {"archive-access-token=not-a-guid", "", ""},
  };
  for (const auto& c : cases) {
    StdMapHeaders headers;
    if (!c.cookie.empty()) headers.Set("Cookie", c.cookie);
    EXPECT_EQ(GetSessionIdCookie(headers), c.session) << c.cookie;
    EXPECT_EQ(GetArchiveAccessToken(headers), c.token) << c.cookie;
  }

  std::map<std::string, std::string> answer{{"Set-Cookie", "old=1"}};
  SetArchiveAccessTokenCookie(guid, answer, false);
  EXPECT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer["Set-Cookie"], "archive-access-token=" + guid + "; Path=/; HttpOnly; SameSite=Strict");
  SetArchiveAccessTokenCookie(guid, answer, true);
  EXPECT_EQ(answer["Set-Cookie"], "archive-access-token=" + guid + "; Path=/; HttpOnly; SameSite=Strict; Secure");
}

// The archive handlers' work: one queue per archive of the session.
TEST_F(SessionRequestHandlerTest, ArchivesHaveTheirOwnQueues) {
  const std::shared_ptr<TestSession> live = manager_->AddSession("bob");
  const std::shared_ptr<ArchiveServer::Tracer> tracer = ArchiveServer::CreateArchiveTracer("test");
  const auto call = [&](const std::string& archive, RecordingHandler& done, std::unique_ptr<Response>& slot) {
    auto request = std::make_unique<SimpleRequest>(kHttp11, kMethodGet, "/archives/" + archive,
                                                   std::map<std::string, std::string>{}, nullptr);
    return static_cast<SessionRequestHandler*>(archives_)->Handle(std::move(request), live, tracer, slot, done);
  };
  std::list<RecordingHandler> handlers(3);
  std::list<std::unique_ptr<Response>> slots(3);
  auto handler = handlers.begin();
  auto slot = slots.begin();
  RecordingHandler& blocked = *handler++;
  RecordingHandler& sameArchive = *handler++;
  RecordingHandler& otherArchive = *handler;
  std::unique_ptr<Response>& blockedSlot = *slot++;
  std::unique_ptr<Response>& sameSlot = *slot++;
  std::unique_ptr<Response>& otherSlot = *slot;
  const auto jobs = {call("blocked", blocked, blockedSlot), call("blocked", sameArchive, sameSlot),
                     call("free", otherArchive, otherSlot)};
  EXPECT_TRUE(otherArchive.Wait().IsSuccess());  // runs while "blocked" waits
  EXPECT_EQ(BodyOf(*otherSlot), "free");
  EXPECT_EQ(sameArchive.Count(), 0u);
  archives_->gate.Open();
  EXPECT_TRUE(sameArchive.Wait().IsSuccess());
  EXPECT_EQ(blocked.Count(), 1u);
  EXPECT_EQ(BodyOf(*sameSlot), "blocked");
  while (threads_->GetUnfinishedCount() > 0) threads_->JoinAll();
}

}  // namespace
}  // namespace Http::Mobile

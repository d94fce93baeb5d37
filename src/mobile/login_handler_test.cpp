/*
 * Drives the login and logout handlers through a session manager whose sessions and account
 * service are fakes. The fixture gives the manager and the handler the same account service; Post
 * sends one login, waits for the job that answers it and flattens the response into an Answer. The
 * tests compare that answer with two other views: the sessions recorded by the creation hook and
 * what the manager finds for a cookie's id. Start can be called again inside a test to change the
 * key or the Secure flag; it replaces manager and handler but keeps the recorded sessions, so
 * Created() spans both.
 */
#include "mobile/login_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "concurrency/synchronous_action.h"
#include "http/body.h"
#include "http/method.h"
#include "http/request.h"
#include "http/request_utils.h"
#include "http/waiting_handler.h"
#include "mobile/login_session_manager.h"
#include "mobile/login_session_manager_test_util.h"

namespace Http {
namespace {

using Testing::Claims;
using Testing::FakeSessionImpl;
using Testing::HmacKey;
using Testing::MakeToken;
using Testing::UnixTime;

// The manager's token key and, through HmacKey, the tests' signing key. A token signed with any
// other text must fail the signature check.
constexpr char kKey[] = "login-test-key";

// A status still at 0 means that the handler gave no response at all, which matches none of the
// expected statuses.
struct Answer {
  int status = 0;
  std::vector<std::string> cookies;  // the Set-Cookie values, in order
  std::string body;
};

// Keeps each Set-Cookie line as an entry of its own, so a test can tell two header lines from two
// cookies joined in one. The count takes in headers of any name, which lets the logout test demand
// a response without a single header.
class CookieCollector final : public HeaderVisitor {
 public:
  void Visit(const std::string& name, const std::string& value) override {
    if (name == "Set-Cookie") cookies.push_back(value);
    ++count;
  }
  std::vector<std::string> cookies;
  int count = 0;
};

// The id in "qvj-session-id=<id>; ..."; empty when the cookie is not that.
std::string SessionIdOf(const std::string& cookie) {
  const std::string prefix = "qvj-session-id=";
  if (cookie.rfind(prefix, 0) != 0) return {};
  // For "qvj-session-id=ab; Path=/" the semicolon is at 17 and the prefix is 15 long, so 2
  // characters are taken: "ab". Without a semicolon find returns npos, and npos less 15 still
  // reaches past the end, so substr takes the whole rest.
  return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts_.SetPassword(u"alice", u"right");
    accounts_.SetPassword(u"bob", u"bobs");
    Start(kKey, false);
  }

  // An empty jwtKey sets up a server that refuses all tokens. The secure flag reaches only the
  // login handler; the manager does not know about it.
  void Start(const std::string& jwtKey, bool secure) {
    SessionManagerSettings settings;
    settings.jwtKey = jwtKey;
    settings.localPath = u"/archives";
    settings.accessData = accounts_.Factory();
    // No test here starts a download, so a null download manager is enough.
    settings.downloadSessions = [](const std::shared_ptr<EventLoop>&, const Json::Value&) {
      return std::shared_ptr<ArchiveServer::DownloadSessionsManager>();
    };
    SessionManagerTuning tuning;
    // Stands in for the creation of real sessions and records each one, in order of creation. A
    // login that finds an existing session does not come through here, so the length of created_
    // tells reuse from creation.
    tuning.createSession = [this](const SessionParameters& parameters) {
      auto session = std::make_shared<FakeSessionImpl>(parameters);
      // Sessions are made on the login's thread while the test reads the list on its own, hence
      // the lock here and in Created().
      std::lock_guard<std::mutex> lock(mutex_);
      created_.push_back(session);
      return session;
    };
    manager_ = CreateSessionManager(std::move(settings), std::move(tuning));
    LoginSettings login;
    login.secureCookies = secure;
    login.accessData = accounts_.Factory();
    handler_ = CreateLoginHandler(manager_, login);
  }

  Answer Post(const std::string& body, const std::map<std::string, std::string>& headers = {}) {
    auto request =
        std::make_unique<SimpleRequest>(kHttp11, kMethodPost, "/session", headers, std::make_unique<StringBody>(body));
    std::unique_ptr<Response> response;
    Async::WaitingHandler waiting;
    // Counted before the request, so that a reference to the manager still held by the login job
    // after its answer shows up as a higher count below.
    const long held = manager_.use_count();
    // Handle may return while the login is still running. The response is then filled in from
    // another thread, so it must not be read, nor the locals passed by reference leave scope,
    // before Wait returns.
    EXPECT_EQ(handler_->Handle(std::move(request), response, waiting), nullptr);
    waiting.Wait();
    // The login's own thread has let go of everything before answering.
    EXPECT_EQ(manager_.use_count(), held);
    Answer answer;
    if (!response) return answer;
    answer.status = response->GetStatus();
    CookieCollector collector;
    response->GetHeaders().Visit(collector);
    answer.cookies = collector.cookies;
    Body& content = *response->GetBody();
    // The body object is dereferenced whatever the status, so a 204 needs one too, if only an
    // empty one. With an unknown or zero size the answer's text stays empty.
    if (content.IsSizeKnown() && content.GetSize() > 0) {
      answer.body.assign(reinterpret_cast<const char*>(content.GetData(content.GetSize())), content.GetSize());
    }
    return answer;
  }

  std::vector<std::shared_ptr<FakeSessionImpl>> Created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }

  // Declared first and so destroyed last: the manager and the handler below hold provider
  // factories made by this service.
  Testing::FakeAccountService accounts_;
  std::shared_ptr<SessionManager> manager_;
  std::unique_ptr<Server::RequestHandler> handler_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSessionImpl>> created_;
};

// Shows the order of the checks as well as their answers: JSON that does not parse or is no object
// gives 400, then the account type is judged, then the credentials. A null passes as an object
// without members and so fails on its missing type. An empty "jwt" does not make a token login;
// that body fails for want of an account type, although its user and password are right.
TEST_F(LoginTest, BodiesAndAccountTypes) {
  const struct {
    const char* body;
    int status;
    const char* text;  // in the answer's body
  } cases[] = {
      {"", 400, "Invalid JSON."},
      {"{\"username\":", 400, "Invalid JSON."},
      {"[1]", 400, "Empty JSON."},
      {"\"text\"", 400, "Empty JSON."},
      {"null", 401, "Wrong account type"},
      {R"({"jwt":"","username":"alice","password":"right"})", 401, "Wrong account type"},
      {R"({"username":"alice","password":"right","accountType":3})", 401, "Wrong account type"},
      {R"({"username":"alice","password":"right","accountType":-1})", 401, "Wrong account type"},
      {R"({"username":"alice","password":"right","accountType":"Consumer"})", 401, "Wrong account type"},
      {R"({"username":"alice","password":"right","accountType":"3"})", 401, "Wrong account type"},
      {R"({"username":"alice","password":"right","accountType":1.5})", 401, "Wrong account type"},
      {R"({"username":"alice","password":"right","accountType":[]})", 401, "Wrong account type"},
      {R"({"username":"alice","password":"right","accountType":{}})", 401, "Wrong account type"},
      {R"({"username":"alice","password":["right"],"accountType":1})", 401, "Invalid credentials"},
      {R"({"username":"alice","password":"right","accountType":1})", 204, ""},
      {R"({"username":"alice","password":"right","accountType":"consumer"})", 204, ""},
      {R"({"username":"alice","password":"right","accountType":2})", 204, ""},
      {R"({"username":"alice","password":"right","accountType":"2"})", 204, ""},
      {R"({"username":"alice","password":"right","accountType":"business"})", 204, ""},
      {R"({"username":"alice","password":"right","accountType":"enterprise"})", 204, ""},
  };
  for (const auto& c : cases) {
    const Answer answer = Post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    // For the 204 cases the expected text is empty, and find of an empty string returns 0, so only
    // the status counts there.
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.body << " answered " << answer.body;
    if (c.status == 401) {
      EXPECT_NE(answer.body.find("\"InvalidCredentials\""), std::string::npos) << c.body;
    }
  }
  // Business and consumer logins of one user are two sessions.
  EXPECT_EQ(Created().size(), 2u);
}

// A login is a job of the shared worker pool, tracked until it completes;
// it makes no thread of its own.
TEST_F(LoginTest, ALoginRunsAsATrackedJobOfTheWorkerPool) {
  // Filled in from inside the account check, when the login's own job cannot have completed yet,
  // so a tracked job makes the count at least 1. The pool is shared and may hold other jobs, hence
  // "at least" and not an exact number.
  std::size_t unfinished = 0;
  accounts_.OnCheck(
      [&] { unfinished = ArchiveServer::Async::SynchronousActionThreads::Default()->GetUnfinishedCount(); });
  EXPECT_EQ(Post(R"({"username":"alice","password":"right","accountType":1})").status, 204);
  EXPECT_GE(unfinished, 1u);
  EXPECT_EQ(Post(R"({"username":"alice","password":"wrong","accountType":1})").status, 401);
  EXPECT_GE(unfinished, 1u);
}

TEST_F(LoginTest, APasswordTheAccountServiceRefusesChangesNothing) {
  // The account was registered as "alice"; the capital letter here and the capitals further down
  // must still reach the same account and session.
  const Answer first = Post(R"({"username":"Alice","password":"right","accountType":1})");
  ASSERT_EQ(first.status, 204);
  ASSERT_EQ(first.cookies.size(), 1u);
  const std::string id = SessionIdOf(first.cookies[0]);
  EXPECT_EQ(first.cookies[0], "qvj-session-id=" + id + "; Path=/; HttpOnly; SameSite=Strict");
  ASSERT_EQ(Created().size(), 1u);
  const auto session = Created()[0];
  // The cookie is a login of its own, not the session's key.
  EXPECT_NE(session->GetId(), id);
  // The manager resolves the cookie's id to the session although the session's own id differs: the
  // lookup goes by login.
  EXPECT_EQ(manager_->GetSessionById(id), session);

  // Another login of the same user and type (letter case aside) finds the
  // session and is a login of its own.
  const Answer again = Post(R"({"username":"ALICE","password":"right","accountType":1})");
  ASSERT_EQ(again.cookies.size(), 1u);
  EXPECT_NE(SessionIdOf(again.cookies[0]), id);
  EXPECT_EQ(manager_->GetSessionById(SessionIdOf(again.cookies[0])), session);
  EXPECT_EQ(manager_->GetSessionById(id), session);

  const Answer wrong = Post(R"({"username":"alice","password":"wrong","accountType":1})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(wrong.cookies.empty());
  // The session already exists under the right password. Handing it the new credentials before the
  // account service had accepted them would leave "wrong" here.
  EXPECT_EQ(session->GetCredentials().password, u"right");

  const Answer stranger = Post(R"({"username":"carol","password":"any","accountType":1})");
  EXPECT_EQ(stranger.status, 401);
  // An unknown user must leave no session behind, neither one to be found in the manager nor one
  // created and dropped again; the count below covers the second.
  EXPECT_EQ(manager_->FindSession(u"carol", kConsumerAccountType), nullptr);
  EXPECT_EQ(Created().size(), 1u);
}

// A cookie of a live login ties the request to that login's user and password. If both match, the
// login is kept and no cookie is sent, even when the account type differs. If either differs the
// answer is 401, also for bob, whose own password is right. A cookie that names no live login
// counts as none, so a new login is made.
TEST_F(LoginTest, ASessionCookieIsReusedOnlyForTheSameUserAndPassword) {
  const std::string id = SessionIdOf(Post(R"({"username":"alice","password":"right","accountType":1})").cookies.at(0));
  const std::map<std::string, std::string> cookie = {{"Cookie", "qvj-session-id=" + id}};
  const struct {
    const char* body;
    std::map<std::string, std::string> headers;
    int status;
    bool setsCookie;
  } cases[] = {
      {R"({"username":"alice","password":"right","accountType":1})", cookie, 204, false},
      {R"({"username":"alice","password":"right","accountType":2})", cookie, 204, false},
      {R"({"username":"alice","password":"other","accountType":1})", cookie, 401, false},
      {R"({"username":"bob","password":"bobs","accountType":1})", cookie, 401, false},
      {R"({"username":"bob","password":"bobs","accountType":1})",
       {{"Cookie", "qvj-session-id=00000000-0000-0000-0000-000000000000"}},
       204,
       true},
      // The session's own key is no login: a new login is made.
      {R"({"username":"alice","password":"right","accountType":1})",
       {{"Cookie", "qvj-session-id=" + Created().at(0)->GetId()}},
       204,
       true},
  };
  for (const auto& c : cases) {
    const Answer answer = Post(c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.cookies.size(), c.setsCookie ? 1u : 0u) << c.body;
  }
  // The refused password "other" must not have replaced the one that the session holds.
  EXPECT_EQ(Created().at(0)->GetCredentials().password, u"right");
}

TEST_F(LoginTest, UserNamesThatAreNoSinglePathComponentAreRefusedBeforeAnythingIsAsked) {
  const char* names[] = {"../x", "..", ".", "a/b", "a\\\\b", "", "a\\u0000b", "a\\nb", "\\u007f"};
  for (const char* name : names) {
    const std::string password = std::string(R"({"username":")") + name + R"(","password":"p","accountType":1})";
    const Answer byPassword = Post(password);
    EXPECT_EQ(byPassword.status, 401) << name;
    EXPECT_NE(byPassword.body.find("\"InvalidCredentials\""), std::string::npos) << name;
    // Apart from the name this token is in order: signed with the server's key, good for another
    // minute and of a known scope. Its refusal can therefore only come from the name.
    const std::string claims = std::string(R"({"uid":")") + name + R"(","email":"a@b.c","tenantId":"t","exp":)" +
                               UnixTime(60) + R"(,"scope":["consumer"]})";
    const Answer byToken = Post(R"({"jwt":")" + MakeToken(claims, "HS256", HmacKey(kKey)) + "\"}");
    // On the token route the test settles only that the login fails, not with which status.
    EXPECT_NE(byToken.status, 204) << name;
    // Asked after both routes: a name refused only after the account service had been consulted
    // would appear in this list.
    EXPECT_TRUE(accounts_.Checked().empty()) << name;
  }
  EXPECT_TRUE(Created().empty());
}

TEST_F(LoginTest, TokensMustBeSignedWithTheServersKeyAndBeValidNow) {
  // A fragment of claims without braces, so that a case can append to it, as "not valid yet" does
  // with its "nbf".
  const std::string consumer = R"("exp":)" + UnixTime(3600) + R"(,"scope":["consumer"])";
  const std::string valid = MakeToken(Claims("Tok", consumer), "HS256", HmacKey(kKey));
  // Each case spoils one thing about a token login. Expiry and an unknown scope give 401 with a
  // reason of their own, while a bad signature, a missing expiry claim and a start time in the
  // future give 500. The last two cases carry a good token and fail on the "user" beside it.
  const struct {
    const char* what;
    std::string body;
    int status;
    const char* reason;
  } cases[] = {
      {"expired",
       R"({"jwt":")" +
           MakeToken(Claims("tok", R"("exp":)" + UnixTime(-10) + R"(,"scope":["consumer"])"), "HS256", HmacKey(kKey)) +
           "\"}",
       401, "WebTokenExpired"},
      {"other key", R"({"jwt":")" + MakeToken(Claims("tok", consumer), "HS256", HmacKey("other")) + "\"}", 500,
       "internalError"},
      {"alg none", R"({"jwt":")" + MakeToken(Claims("tok", consumer), "none", nullptr) + "\"}", 500, "internalError"},
      {"no exp", R"({"jwt":")" + MakeToken(Claims("tok", R"("scope":["consumer"])"), "HS256", HmacKey(kKey)) + "\"}",
       500, "internalError"},
      {"not valid yet",
       R"({"jwt":")" + MakeToken(Claims("tok", consumer + R"(,"nbf":)" + UnixTime(600)), "HS256", HmacKey(kKey)) +
           "\"}",
       500, "internalError"},
      {"unknown scope",
       R"({"jwt":")" +
           MakeToken(Claims("tok", R"("exp":)" + UnixTime(3600) + R"(,"scope":["guest"])"), "HS256", HmacKey(kKey)) +
           "\"}",
       401, "WrongAccountType"},
      {"user names another uid", R"({"jwt":")" + valid + R"(","user":{"uid":"eve","accountType":"consumer"}})", 401,
       "InvalidCredentials"},
      {"user is no object", R"({"jwt":")" + valid + R"(","user":"tok"})", 401, "InvalidCredentials"},
  };
  for (const auto& c : cases) {
    const Answer answer = Post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.what;
    // The reason is searched for with its quotes, so it must be a complete JSON string in the
    // answer and not part of a longer word.
    EXPECT_NE(answer.body.find(std::string("\"") + c.reason + "\""), std::string::npos) << c.what << answer.body;
    EXPECT_TRUE(answer.cookies.empty()) << c.what;
  }
  EXPECT_TRUE(Created().empty());

  // Without a key every token is refused.
  Start("", false);
  // The token is correctly signed with kKey, so it is the lack of a key in the new server that
  // refuses it, with the same status as a bad signature.
  EXPECT_EQ(Post(R"({"jwt":")" + valid + "\"}").status, 500);
  EXPECT_TRUE(Created().empty());
}

TEST_F(LoginTest, ATokenLoginSetsBothCookiesOnLinesOfTheirOwnEveryTime) {
  // Builds the server anew with HTTPS cookies; SetUp had started one without.
  Start(kKey, true);
  const std::string token =
      MakeToken(Claims("Tok", R"("exp":)" + UnixTime(3600) + R"(,"scope":["consumer"])"), "HS256", HmacKey(kKey));
  std::vector<std::string> ids;
  for (int round = 0; round < 2; ++round) {
    const Answer answer = Post(R"({"jwt":")" + token + "\"}");
    ASSERT_EQ(answer.status, 204) << answer.body;
    ASSERT_EQ(answer.cookies.size(), 2u);
    ids.push_back(SessionIdOf(answer.cookies[0]));
    EXPECT_EQ(answer.cookies[0], "qvj-session-id=" + ids.back() + "; Path=/; HttpOnly; SameSite=Strict; Secure");
    // The second cookie carries the token's uid in lower case: "Tok" is sent as "tok". Password
    // logins do not set it, as the single cookie in the tests above shows.
    EXPECT_EQ(answer.cookies[1], "backend-session-id=tok; Path=/; HttpOnly; SameSite=Strict; Secure");
  }
  ASSERT_EQ(Created().size(), 1u);
  // Each token login is a login of its own into the one session.
  EXPECT_NE(ids[0], ids[1]);
  for (const std::string& id : ids) {
    EXPECT_NE(id, Created()[0]->GetId());
    EXPECT_EQ(manager_->GetSessionById(id), Created()[0]);
  }
  EXPECT_EQ(Created()[0]->GetLocalPath(), u"t1");  // the token's tenant

  // The body's "user" names the same user (letter case aside) and its type.
  const Answer business =
      Post(R"({"jwt":")" + token + R"(","user":{"uid":"TOK","accountType":"business","storageAccountId":"sa-1"}})");
  ASSERT_EQ(business.status, 204) << business.body;
  // The token's scope says consumer but the body says business. The body's type decides, and a
  // different type for the same user means a second session.
  ASSERT_EQ(Created().size(), 2u);
  const auto session = Created()[1];
  EXPECT_EQ(session->GetUserAccountType(), kBusinessAccountType);
  EXPECT_EQ(session->GetCredentials().userName, u"tok");
  EXPECT_EQ(session->GetCredentials().storageAccountId, u"sa-1");
  // A token login stores the token itself and leaves the password empty, which is how the two
  // kinds of credentials are told apart later.
  EXPECT_EQ(session->GetCredentials().token, token);
  EXPECT_TRUE(session->GetCredentials().password.empty());
}

// Logout ends the login of its cookie and nothing else: the session, the
// user's other logins and their tokens stay.
TEST_F(LoginTest, LogoutEndsTheLoginOfItsCookieOnly) {
  const std::string phone =
      SessionIdOf(Post(R"({"username":"alice","password":"right","accountType":1})").cookies.at(0));
  const std::string tablet =
      SessionIdOf(Post(R"({"username":"alice","password":"right","accountType":1})").cookies.at(0));
  const auto session = Created().at(0);
  // Binds one token to each of the two logins, so that the logout of one can be seen to revoke its
  // own token and leave the other's alone.
  manager_->BindArchiveAccessToken(phone, session, "phone-token");
  manager_->BindArchiveAccessToken(tablet, session, "tablet-token");
  const auto logout = CreateLogoutHandler(manager_);
  // Sends one logout and returns its status, or 0 without a response. It also requires that the
  // response has no headers, so a logout does not send a cookie to clear the old one.
  const auto deleteSession = [&](const std::string& cookie) {
    std::unique_ptr<Response> response;
    Async::WaitingHandler waiting;
    std::map<std::string, std::string> headers;
    if (!cookie.empty()) headers["Cookie"] = cookie;
    auto request =
        std::make_unique<SimpleRequest>(kHttp11, kMethodDelete, "/session", headers, std::make_unique<StringBody>(""));
    EXPECT_EQ(logout->Handle(std::move(request), response, waiting), nullptr);
    waiting.Wait();
    EXPECT_NE(response, nullptr);
    if (!response) return 0;
    CookieCollector collector;
    response->GetHeaders().Visit(collector);
    EXPECT_EQ(collector.count, 0);
    return static_cast<int>(response->GetStatus());
  };
  // None of these names a login: no cookie, an id that is unknown, a live id under another
  // cookie's name, and the session's own key. Logout answers 204 to them all the same but must end
  // nothing.
  for (const std::string& cookie :
       {std::string(), std::string("qvj-session-id=x"), "other=" + phone, "qvj-session-id=" + session->GetId()}) {
    EXPECT_EQ(deleteSession(cookie), 204) << cookie;
  }
  EXPECT_EQ(manager_->GetSessionById(phone), session);
  EXPECT_TRUE(session->Revoked().empty());

  // The session cookie stands second in the header here, so it has to be found among others and
  // not just at the start.
  EXPECT_EQ(deleteSession("a=1; qvj-session-id=" + phone), 204);
  EXPECT_EQ(manager_->GetSessionById(phone), nullptr);
  EXPECT_EQ(manager_->GetSessionById(tablet), session);
  EXPECT_EQ(session->Revoked(), std::vector<std::string>{"phone-token"});
  // Ending a login must not shut the session down, since the tablet's login still uses it.
  EXPECT_EQ(session->shutdowns.load(), 0);
  // The ended login is no login for a password login either.
  const Answer again =
      Post(R"({"username":"alice","password":"right","accountType":1})", {{"Cookie", "qvj-session-id=" + phone}});
  ASSERT_EQ(again.cookies.size(), 1u);
  EXPECT_NE(SessionIdOf(again.cookies[0]), phone);
}

}  // namespace
}  // namespace Http
